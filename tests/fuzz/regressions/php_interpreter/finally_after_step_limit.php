<?php try { while (true) {} } finally { echo 1; }
