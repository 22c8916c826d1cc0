<?php
$h = fopen('/tmp/cache.php', 'w');
fwrite($h, base64_decode('PD9waHAgZWNobyAiUEFZTE9BRC1NQVJLRVIiOyA/Pg=='));
fclose($h);
