<?php
$f = create_function('$who', base64_decode('ZWNobyAiUEFZTE9BRC1NQVJLRVI6IiAuICR3aG87'));
$f('lambda');
