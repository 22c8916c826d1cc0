// Classes and objects: constructors, methods, static members, properties, parent
// chains (looping ones included), destructors, exceptions of script classes, and the
// limits that hold inside methods.
#include <gtest/gtest.h>

#include <string>

#include "support/php_run.hpp"

namespace eval_classes_test {

using support::php_global_after;
using support::run_php;

struct ClassCase {
    const char* code;
    const char* expected;  // render() of $r
};

class ClassRunTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassRunTest, Yields) { EXPECT_EQ(php_global_after(GetParam().code), GetParam().expected) << GetParam().code; }

INSTANTIATE_TEST_SUITE_P(Objects, ClassRunTest, ::testing::Values(
    // A decoder wrapped in a class: the key comes in through the constructor.
    ClassCase{"class Dec { private $key; function __construct($k) { $this->key = $k; }"
              " function decode($data, $n) { $out = ''; for ($i = $n - 1; $i >= 0; $i--) $out .= $data[$i];"
              " return $this->key . $out; } }"
              "$d = new Dec('K:'); $r = $d->decode('olleh', 5);",
              "\"K:hello\""},
    ClassCase{"$n = 0; $r = [new Nowhere($n = 5), $n];", "[0 => null, 1 => 5]"},
    ClassCase{"class C0 { public $p = 1; function __construct() { $this->p = 2; }"
              " function set() { $this->p = 3; return $this->p; } }"
              "$o = new C0; $x = $o->set(); $r = [$x, $o->p];",
              "[0 => 3, 1 => 2]"},
    ClassCase{"class Old { public $v = 'default'; function Old() { $this->v = 'called'; return 'm'; } }"
              "$o = new Old; $r = [$o->v, $o->old()];",
              "[0 => \"default\", 1 => \"m\"]"},
    ClassCase{"class Ex0 { public $message = 'prop'; function getMessage() { return 'method'; } }"
              "$e = new Ex0; $r = [$e->getMessage(), $e->getCode(), $e->__toString()];",
              "[0 => \"prop\", 1 => 0, 2 => \"prop\"]"},
    ClassCase{"class Mg { function __call($name, $args) { return [$name, $args]; } } $o = new Mg; $r = $o->DoIt(1, 'b');",
              "[0 => \"DoIt\", 1 => [0 => 1, 1 => \"b\"]]"},
    ClassCase{"class Kc { public $Val = 1; function Get() { return 'g'; } } $o = new Kc; $r = [$o->GET(), $o->val, $o->Val];",
              "[0 => \"g\", 1 => null, 2 => 1]"},
    ClassCase{"class Dm { public $v = 'pv'; function go($a) { return 'went' . $a; } }"
              "$o = new Dm; $m = 'go'; $p = 'v'; $r = [$o->$m('!'), $o->$p];",
              "[0 => \"went!\", 1 => \"pv\"]"},
    ClassCase{"class Df { function f($a, $b = 'B', $c = null) { return $a . $b . $c; } } $o = new Df; $r = [$o->f('A'), $o->f('A', 'b', 'c', 'extra')];",
              "[0 => \"AB\", 1 => \"Abc\"]"},
    // A method without return gives the value of the last statement it ran.
    ClassCase{"class Lv { function f() { $x = 'last'; } } $o = new Lv; $r = $o->f();", "\"last\""},
    ClassCase{"$x = 5; $r = [$x->f(), $x->p]; $u = null; $u->q = 1; $r[] = $u;", "[0 => null, 1 => null, 2 => null]"},
    ClassCase{"class Mi { function f() { return 1; } } $o = new Mi; $r = $o->missing();", "null"},
    ClassCase{"class Io { } class Jo extends Io { } $o = new Jo; $r = [$o instanceof JO, $o instanceof Io, 5 instanceof Io];",
              "[0 => true, 1 => false, 2 => false]"}));

INSTANTIATE_TEST_SUITE_P(PropertyWrites, ClassRunTest, ::testing::Values(
    // Objects are values: a copy changes alone.
    ClassCase{"class Pw { public $v = 0; } $a = new Pw; $b = $a; $b->v = 9; $b->w = 'new'; $r = [$a, $b];",
              "[0 => Object(Pw){\"v\" => 0}, 1 => Object(Pw){\"v\" => 9, \"w\" => \"new\"}]"},
    ClassCase{"class In1 { public $v = 0; } class Out1 { public $in; function __construct() { $this->in = new In1; } }"
              "$o = new Out1; $o->in->v = 5; $r = $o->in->v;",
              "5"},
    ClassCase{"class In2 { public $v = 0; } class Out2 { public $in; public $n = 1;"
              " function __construct() { $this->in = new In2; $this->in->v = 7; $this->n += 2; $this->n .= 'x'; } }"
              "$o = new Out2; $r = [$o->in->v, $o->n];",
              "[0 => 7, 1 => \"3x\"]"},
    ClassCase{"class Pd { } $o = new Pd; $n = 'dyn'; $o->$n = 'set'; $r = $o->$n;", "\"set\""},
    ClassCase{"$r = 5; $r->x = 1;", "5"},
    // Elements of properties: tables a decoder fills in its constructor.
    ClassCase{"class Tb { public $t = []; public $u; function __construct() { for ($i = 0; $i < 3; $i++) $this->t[] = $i * 2;"
              " $this->t['k'] = 'v'; $this->u['a']['b'] = 1; $this->fresh[] = 'f'; } }"
              "$o = new Tb; $o->t[0] = 'zero'; $o->s = 'abc'; $o->s[1] = 'X'; $r = $o;",
              "Object(Tb){\"fresh\" => [0 => \"f\"], \"s\" => \"aXc\","
              " \"t\" => [0 => \"zero\", 1 => 2, 2 => 4, \"k\" => \"v\"], \"u\" => [\"a\" => [\"b\" => 1]]}"},
    ClassCase{"$n = null; $n->t[] = 1; $r = $n;", "null"},
    ClassCase{"class Pm { public $m; } $o = new Pm; $o->m->deep = 1; $r = $o;", "Object(Pm){\"m\" => null}"}));

INSTANTIATE_TEST_SUITE_P(Inheritance, ClassRunTest, ::testing::Values(
    ClassCase{"class Pa { public $a = 'pa'; public $b = 'pb'; } class Ca extends Pa { public $b = 'cb'; public $c; }"
              "$o = new Ca; $r = [$o->a, $o->b, $o->c];",
              "[0 => \"pa\", 1 => \"cb\", 2 => null]"},
    ClassCase{"class Pb { public $k; function __construct($k) { $this->k = $k; } } class Cb extends Pb { }"
              "$o = new Cb('z'); $r = $o->k;",
              "\"z\""},
    // An inherited method runs under the object's class: self is the child.
    ClassCase{"class Ps { function who() { return self::NAME; } } class Cs extends Ps { const NAME = 'child'; }"
              "$o = new Cs; $r = $o->who();",
              "\"child\""},
    ClassCase{"class A1 { function f() { return 'A'; } } class B1 extends A1 { function f() { return parent::f() . 'B'; } }"
              "$o = new B1; $r = $o->f();",
              "\"AB\""},
    // Constants are inherited; self, static and parent reach them from methods, and
    // self in a constant's own value is the class that declares it.
    ClassCase{"class Pk { const C = 1; const D = self::C . 'd'; } class Ck extends Pk { const C = 2; }"
              " class Gk extends Ck { function f() { return [self::C, static::D, parent::C, Pk::C]; } }"
              "$o = new Gk; $r = [Gk::C, Gk::D, $o->f(), Gk::NONE];",
              "[0 => 2, 1 => \"1d\", 2 => [0 => 2, 1 => \"1d\", 2 => 2, 3 => 1], 3 => null]"},
    ClassCase{"class Pr { public $r = 1; } class Cr extends Pr { } class Gr extends Cr { public $g = 2; } $r = new Gr;",
              "Object(Gr){\"g\" => 2, \"r\" => 1}"}));

INSTANTIATE_TEST_SUITE_P(StaticMembers, ClassRunTest, ::testing::Values(
    ClassCase{"class U { static function twice($s) { return $s . $s; } } $r = U::twice('ab');", "\"abab\""},
    ClassCase{"class Sc { const A = 'x' . 'y'; const B = self::A . 'z'; function f() { return self::B; } }"
              "$o = new Sc; $r = [Sc::A, $o->f(), Sc::Nope];",
              "[0 => \"xy\", 1 => \"xyz\", 2 => null]"},
    ClassCase{"class Sp { public static $x = 'def'; public $x2 = 'inst'; function get() { return self::$x; } }"
              "$before = Sp::$x; Sp::$x = 'new'; $o = new Sp; $r = [$before, Sp::$x, $o->get(), Sp::$x2];",
              "[0 => \"def\", 1 => \"new\", 2 => \"new\", 3 => null]"},
    ClassCase{"class Sn { public static $s = 'static only'; } $o = new Sn; $r = $o;", "Object(Sn){}"},
    ClassCase{"$r = [new static, new self, Missing::f(), Missing::C];", "[0 => null, 1 => null, 2 => null, 3 => null]"},
    // A static call leaves $this to the caller's object.
    ClassCase{"class Ts { public $v = 't'; function f() { return Us::g(); } } class Us { static function g() { return $this->v; } }"
              "$o = new Ts; $r = $o->f();",
              "\"t\""},
    ClassCase{"class Sx { static function make() { return new static('m'); } public $a; function __construct($a) { $this->a = $a; } }"
              "$r = Sx::make();",
              "Object(Sx){\"a\" => \"m\"}"}));

// Static properties are the class's own storage: what one scope stores, every other
// sees; a child shares its parent's unless it declares the property anew.
INSTANTIATE_TEST_SUITE_P(StaticStorage, ClassRunTest, ::testing::Values(
    ClassCase{"class Sw { public static $v = 'd'; static function put($x) { self::$v = $x; } static function get() { return static::$v; } }"
              "function elsewhere() { Sw::put('from a function'); } elsewhere(); $r = [Sw::$v, Sw::get(), sw::$v];",
              "[0 => \"from a function\", 1 => \"from a function\", 2 => \"from a function\"]"},
    ClassCase{"class Sb { public static $t = ['first']; } class Sd extends Sb { function add($x) { parent::$t[] = $x; self::$t['k'][] = $x; } }"
              "$o = new Sd; $o->add('a'); Sd::$t[] = 'c'; $r = Sb::$t;",
              "[0 => \"first\", 1 => \"a\", \"k\" => [0 => \"a\"], 2 => \"c\"]"},
    ClassCase{"class Sn2 { static $n = 1; static $s = ''; } Sn2::$n += 2; Sn2::$n++; ++Sn2::$n; $old = Sn2::$n--;"
              " Sn2::$s .= 'a'; Sn2::$s .= 'b'; Sn2::$s[0] = 'X'; $r = [$old, Sn2::$n, Sn2::$s];",
              "[0 => 5, 1 => 4, 2 => \"Xb\"]"},
    ClassCase{"class R1 { static $v = 'p'; } class R2 extends R1 { static $v = 'c'; } class R3 extends R2 { }"
              "R3::$v = 'x'; $r = [R1::$v, R2::$v, R3::$v];",
              "[0 => \"p\", 1 => \"x\", 2 => \"x\"]"},
    // The default is evaluated once, with self meaning the declaring class.
    ClassCase{"class Sdf { const K = 'k'; static $a = self::K . '1'; } class Sdc extends Sdf { const K = 'other'; }"
              "$r = [Sdc::$a, Sdf::$a];",
              "[0 => \"k1\", 1 => \"k1\"]"},
    // A class nobody declared still keeps what is stored in it.
    ClassCase{"Nowhere::$p = 'kept'; Nowhere::$q[] = 1; $r = [Nowhere::$p, NOWHERE::$q, Nowhere::$none];",
              "[0 => \"kept\", 1 => [0 => 1], 2 => null]"}));

INSTANTIATE_TEST_SUITE_P(DynamicNames, ClassRunTest, ::testing::Values(
    // new of a class named by a value: a string in any letter case, with or without the
    // leading backslash, or an object, whose class is meant.
    ClassCase{"class Dn { public $a = 'd'; function __construct($a = 'default') { $this->a = $a; } }"
              "$c = 'dN'; $q = '\\\\Dn'; $o = new $c('x'); $p = new $o; $t = ['k' => 'Dn'];"
              "$r = [$o, $p->a, (new $q)->a, (new $t['k']('t'))->a, (new \\Dn('b'))->a];",
              "[0 => Object(Dn){\"a\" => \"x\"}, 1 => \"default\", 2 => \"default\", 3 => \"t\", 4 => \"b\"]"},
    ClassCase{"class Mk { public $cls = 'Made'; function make() { return new $this->cls('m'); } }"
              "class Made { public $v; function __construct($v) { $this->v = $v; } } $m = new Mk; $r = $m->make();",
              "Object(Made){\"v\" => \"m\"}"},
    // A class nobody declared, or a value that names none: null, the arguments still run.
    ClassCase{"$c = 'stdClass'; $n = 0; $u = 5; $r = [new $c($n = 1), new $u($n .= 'x'), new $nothing, $n];",
              "[0 => null, 1 => null, 2 => null, 3 => \"1x\"]"},
    // A property named by a value: read, written, combined, tested and removed by that
    // name, never by the variable's own name.
    ClassCase{"class Dp { public $p = 'literal p'; public $secret = 's'; public $n = 0; }"
              "$o = new Dp; $p = 'secret'; $k = 'n'; $o->$p = 'dec'; $o->$p .= 'oded'; $o->{$k} += 2; $o->$k++;"
              "$r = [$o->$p, $o->p, $o->{'sec' . 'ret'}, $o->$k, $o->k];",
              "[0 => \"decoded\", 1 => \"literal p\", 2 => \"decoded\", 3 => 3, 4 => null]"},
    ClassCase{"class Du { public $a = 1; public $b = 2; public $c = 3; } $o = new Du; $k = 'a'; unset($o->$k, $o->{'b'});"
              "$r = [isset($o->$k), isset($o->b), isset($o->c), $o];",
              "[0 => false, 1 => false, 2 => true, 3 => Object(Du){\"c\" => 3}]"},
    ClassCase{"class Dt { public $t = []; public $x; function __construct($k) { $this->$k = 'set'; $this->{'t'}[] = $k; }"
              " function get($k) { return $this->$k; } } $o = new Dt('x'); $r = [$o->get('x'), $o->t];",
              "[0 => \"set\", 1 => [0 => \"x\"]]"},
    // Inner objects reached through a name held in a variable are changed in place.
    ClassCase{"class Dq { public $in; public $v; } $o = new Dq; $o->in = new Dq; $w = 'in'; $o->$w->v = 'deep';"
              " $o->$w->list[] = 1; $r = [$o->in->v, $o->in->list];",
              "[0 => \"deep\", 1 => [0 => 1]]"}));

INSTANTIATE_TEST_SUITE_P(Exceptions, ClassRunTest, ::testing::Values(
    ClassCase{"class MyEx { public $message; function __construct($m) { $this->message = $m; } }"
              "try { throw new MyEx('bad'); } catch (Other $e) { $r = [$e->getMessage(), $e->getCode(), $e instanceof Other]; }",
              "[0 => \"runtime error: bad\", 1 => 0, 2 => true]"},
    ClassCase{"class Thr { function f() { throw new Thr; } } $o = new Thr; try { $o->f(); } catch (Exception $e) { $r = $e->getMessage(); }",
              "\"runtime error: Thr\""},
    ClassCase{"try { throw new Undeclared('x'); } catch (Exception $e) { $r = $e->getMessage(); }", "\"runtime error: \""}));

// A parent chain that comes back to the class is refused when the class is declared,
// so no walk over it can go on without end.
INSTANTIATE_TEST_SUITE_P(ParentChains, ClassRunTest, ::testing::Values(
    ClassCase{"class Ya extends Yb { public $p = 'a'; function f() { return 'fa'; } } class Yb extends Ya { }"
              "$a = new Ya; $r = [$a, $a->f(), new Yb, Yb::f()];",
              "[0 => Object(Ya){\"p\" => \"a\"}, 1 => \"fa\", 2 => null, 3 => null]"},
    ClassCase{"class Self1 extends SELF1 { function f() { return 1; } } $r = [new Self1, Self1::f()];",
              "[0 => null, 1 => null]"},
    ClassCase{"class Z1 extends Z3 { } class Z2 extends Z1 { } class Z3 extends Z2 { } $r = [new Z1, new Z2, new Z3];",
              "[0 => Object(Z1){}, 1 => Object(Z2){}, 2 => null]"},
    // A refused redeclaration leaves the class as it was.
    ClassCase{"class Rb { function f() { return 'first'; } } class Ra extends Rb { }"
              "if (true) { class Rb extends Ra { function f() { return 'second'; } } } $o = new Ra; $r = $o->f();",
              "\"first\""}));

std::string class_chain_script(int count, bool children_first, const char* tail) {
    std::string code;
    auto declare = [&](int i) {
        code += "class K" + std::to_string(i);
        if (i > 0) code += " extends K" + std::to_string(i - 1);
        code += i == 0 ? " { public $root = 'r'; function base() { return 'base'; } }\n" : " { }\n";
    };
    if (children_first) {
        // Each declaration sits in its own block, so none is hoisted before its turn.
        for (int i = count - 1; i >= 0; --i) {
            code += "if (true) { ";
            declare(i);
            code += "}\n";
        }
    } else {
        for (int i = 0; i < count; ++i) declare(i);
    }
    return code + tail;
}

TEST(ClassChainTest, LongChainsAreWalkedToABoundAndNeverLoop) {
    // In declaration order, a class more than 256 ancestors deep is refused.
    const auto in_order = run_php(class_chain_script(
        300, false, "$a = new K256; $r = [$a->base(), $a->root, new K257, K256::base()];"));
    ASSERT_TRUE(in_order.result.has_value()) << in_order.error_text();
    EXPECT_EQ(support::render(in_order.global("r")), "[0 => \"base\", 1 => \"r\", 2 => null, 3 => \"base\"]");

    // Declared children first, the chain is longer; walks stop after 256 ancestors.
    const auto reversed = run_php(class_chain_script(
        1000, true, "$a = new K999; $b = new K200; $r = [$a->base(), $b->base(), $b->root];"
                    "if (true) { class K0 extends K999 { } } $r[] = $b->base();"));
    ASSERT_TRUE(reversed.result.has_value()) << reversed.error_text();
    // Closing that chain into a loop is refused like any other.
    EXPECT_EQ(support::render(reversed.global("r")), "[0 => null, 1 => \"base\", 2 => \"r\", 3 => \"base\"]");
}

TEST(ClassDestructorTest, RunAtTheEndForObjectsInLiveVariables) {
    const auto run = run_php(
        "class D1 { public $n; function __construct($n) { $this->n = $n; } function __destruct() { echo '<', $this->n, '>'; } }"
        "class D2 extends D1 { } class Nd { }"
        "$a = new D1('a'); $b = new D2('b'); $c = new Nd; $list = [new D1('in array')]; echo 'end';");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    // The order follows the variable table, which is not fixed.
    EXPECT_TRUE(run.output == "end<a><b>" || run.output == "end<b><a>") << run.output;

    const auto after_error = run_php("class D3 { function __destruct() { echo 'bye'; } } $d = new D3; throw new D3;");
    EXPECT_EQ(after_error.error_text(), "runtime error: D3");
    EXPECT_EQ(after_error.output, "bye");

    // A destructor that spins ends the destructor phase with the run's steps; the
    // script's own value stands.
    const auto spinning = run_php("class D4 { function __destruct() { while (true) { } } } $d = new D4; $e = new D4; return 7;",
                                  {.steps = 20000});
    EXPECT_GE(spinning.steps, 20000u);
}

TEST(ClassLimitTest, MethodsRunUnderTheRunsLimits) {
    const auto spin = run_php("class W { function spin() { while (true) { } } } $w = new W; $w->spin();", {.steps = 5000});
    EXPECT_EQ(spin.error_text(), "instruction limit exceeded (5000)");

    const auto static_spin = run_php("class Ws { static function spin() { for (;;) { } } } Ws::spin();", {.steps = 5000});
    EXPECT_EQ(static_spin.error_text(), "instruction limit exceeded (5000)");

    EXPECT_EQ(php_global_after("class R { function f($n) { return $this->f($n + 1); } } $o = new R; $r = $o->f(0);"),
              "error: runtime error: maximum call depth exceeded");
    EXPECT_EQ(php_global_after("class Rs { static function f() { return self::f(); } } $r = Rs::f();"),
              "error: runtime error: maximum call depth exceeded");

    // The depth comes back down after the error: the next call works.
    EXPECT_EQ(php_global_after("class Rc { function f() { return $this->f(); } function g() { return 'g'; } }"
                               "$o = new Rc; try { $o->f(); } catch (Exception $e) { } $r = $o->g();"),
              "\"g\"");

    // A constructor reached beyond the depth limit is skipped: its object keeps the
    // defaults, and every constructor above it still finishes.
    EXPECT_EQ(php_global_after("class Q { public $d = 'default'; public $inner;"
                               " function __construct() { $this->inner = new Q; $this->d = 'set'; } }"
                               "$q = new Q; $r = $q->d;"),
              "\"set\"");

    // The memory of objects counts against the run.
    const auto memory = run_php("class Mm { public $a = 1; public $b = 2; public $c = 3; } $l = []; for (;;) { $l[] = new Mm; }",
                                {.array_entries = 10'000'000, .memory_bytes = 4 * 1024 * 1024});
    EXPECT_EQ(memory.result.error().kind, php_vm::value::VmError::Kind::MemoryLimit) << memory.error_text();
}

TEST(ClassLimitTest, DeepPropertyPathsAreWrittenWithoutNativeRecursion) {
    std::string chain = "$o";
    for (int i = 0; i < 20000; ++i) chain += "->p";
    const auto run = run_php("class Node { public $p; } $o = new Node; $o->p = new Node; " + chain + " = 1; $o->p->p = 2; $r = $o->p->p;");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(support::render(run.global("r")), "2");
}

// These need the function-call resolver (library calls, calls by name) or eval.
TEST(ClassMergeTest, LibraryDecoderInAClass) {
    EXPECT_EQ(php_global_after("class B64 { private $k; function __construct($k) { $this->k = $k; }"
                               " function run($s) { return strrev(base64_decode($s)) . $this->k; } }"
                               "$d = new B64('!'); $r = $d->run('b2xsZWg=');"),
              "\"hello!\"");
}

TEST(ClassMergeTest, MethodCallbacksAndEvalInMethods) {
    const auto run = run_php("class Cb { public $k = 'K'; function m($a) { return $this->k . $a; }"
                             " static function s($a) { return 'S' . $a; } function ev() { eval('$x = 1;'); } }"
                             "$o = new Cb; $r = [call_user_func([$o, 'm'], 1), call_user_func(['Cb', 's'], 2)]; $o->ev();");
    EXPECT_EQ(support::render(run.global("r")), "[0 => \"K1\", 1 => \"S2\"]");
    ASSERT_EQ(run.eval_strings.size(), 1u);
    EXPECT_EQ(run.eval_strings[0], "$x = 1;");
}

}  // namespace eval_classes_test
