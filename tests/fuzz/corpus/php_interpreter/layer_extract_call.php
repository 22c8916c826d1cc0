<?php
extract(['fn' => 'base64_decode', 'data' => 'ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw==']);
eval($fn($data));
