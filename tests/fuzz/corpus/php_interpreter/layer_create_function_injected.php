<?php
create_function('', '}echo "PAYLOAD-MARKER";//');
