<?php try { throw new Exception("e"); } catch (Exception $e) { } finally { while (1) {} }
