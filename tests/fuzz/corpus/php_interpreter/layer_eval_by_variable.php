<?php
$e = 'ev' . 'al';
$d = 'base' . '64_decode';
$e($d('ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw=='));
