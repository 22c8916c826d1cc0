<?php try { echo 1; } finally { while (1) {} }
