<?php interface I { function run(); }
abstract class Base implements I { const K = 'k'; protected static $count = 0; public $key;
  function __construct($key) { $this->key = $key; self::$count++; static::hook(); }
  static function hook() {} abstract function run(); function __destruct() { echo 'bye'; } }
class Decoder extends Base { private $t = [];
  function run() { $this->t[] = base64_decode($this->key); return $this->t[0] . parent::K . static::K; }
  static function make($k) { return new static($k); } function __toString() { return 'D'; } }
$d = Decoder::make('ZXZhbA=='); echo $d->run(), $d, Decoder::K, get_class($d), $d instanceof I;
class A extends B {} class B extends A {} $o = new stdClass; $o->p = [1]; $o->p[] = 2; echo count($o->p);
