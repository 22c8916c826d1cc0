<?php
assert(str_rot13('rpub "CNLYBNQ-ZNEXRE";'));
