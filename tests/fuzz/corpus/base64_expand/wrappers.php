<?php eval(base64_decode('ZWNobyAncGF5bG9hZCc7'));
eval(gzinflate(base64_decode('S03OyFdQL0iszMlPTFG3BgA=')));
eval(gzuncompress(base64_decode("eJxLTc7IV1AvSKzMyU9MUbcGACr5BTM=")));
