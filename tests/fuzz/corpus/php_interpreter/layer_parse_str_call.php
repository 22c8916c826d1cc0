<?php
parse_str('fn=base64_decode&data=ZWNobyAiUEFZTE9BRC1NQVJLRVIiOw%3D%3D', $q);
eval($q['fn']($q['data']));
