<?php $f = chr(101).CHR( 0x76 ).chr(0141) . "\x6c\154"; %65%76 &#101;&amp;v 'ev'.'al' @ $GLOBALS['x']<title>PаyPal</title>﻿
<? php		 echo 1;