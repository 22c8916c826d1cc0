<?php
call_user_func('assert', base64_decode('ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw=='));
