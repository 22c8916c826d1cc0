<?php
eval(call_user_func('base64_decode', 'ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw=='));
