<?php
eval(str_rot13('rpub "CNLYBNQ-ZNEXRE";'));
