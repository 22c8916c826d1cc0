<?php
eval(base64_decode('ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw=='));
