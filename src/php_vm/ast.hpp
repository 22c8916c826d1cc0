#pragma once
// php_vm::ast: the syntax tree in which the sandbox holds PHP code between the parser,
// which builds it from the lexer's tokens, and the evaluator, which walks it.
//
//   Expr e = Expr::BinaryOp{box(Expr::Variable{"a"}), BinOp::Concat, box(Expr::StringLiteral{{'b'}})};
//   Expr copy = e;   // a deep copy: changing or dropping `e` leaves `copy` as it was
//   debug(e);        // BinaryOp { left: Variable("a"), op: Concat, right: StringLiteral([98]) }
//
// Each node type (`Expr`, `Stmt`, `AssignTarget`) is a tagged variant in `node`; its
// alternatives are the nested structs, in the order that is part of the tree's contract.
// Records (`FuncParam`, `SwitchCase`, ...) are plain structs. Nothing is validated:
// any combination of children is representable.
//
// Ownership: every node is owned by exactly one parent and dropping a node drops its
// subtree. A `Box` is never null in a built tree (an optional child is a
// `std::optional<Box<...>>`). The one exception to single ownership are the parameter
// lists and bodies of functions, closures and methods: a `SharedList`, immutable and
// reference-counted (never null in a built tree), so that a closure value or a declared
// function keeps them without copying the code. A copy shares these immutable lists and
// copies everything else; a copy can outlive its source, and replacing a list in the
// source (a new `SharedList`) leaves the copy unchanged.
//
// Depth: a tree may be as deep as a hostile script makes it (a long operator chain is
// one level per operand). Copying, rendering and destroying work from explicit work
// lists, never by recursion on the native stack.
//
// Moving: a moved-from node is left as the childless default (`Null`, `Noop`, an
// unnamed `Variable`).
//
// Threads: a tree is used by one thread at a time; the shared lists are immutable and
// may be held by trees and values on several threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace php_vm::ast {

struct Expr;
struct Stmt;
struct AssignTarget;
struct FuncParam;
struct ArrayElement;
struct SwitchCase;
struct CatchClause;
struct ClassMethod;
struct ClassProperty;
struct ClassConstant;

// Variable, function, class, method, property, label and constant names: UTF-8 text.
// Variable names are stored without the leading dollar sign.
using Name = std::string;
// PHP string contents: arbitrary bytes, never assumed to be UTF-8.
using Bytes = std::vector<unsigned char>;
// An owned child on the heap (for the recursive types).
template <class T>
using Box = std::unique_ptr<T>;
// An immutable list shared by reference count: parameter lists and bodies.
template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

// Whether A is one of the alternatives of the variant V. The nodes' converting
// constructors ask this instead of the variant's constructibility, which clang would
// evaluate recursively while deciding how to copy a node or a Result holding one.
template <class A, class V>
inline constexpr bool is_alternative_of = false;
template <class A, class... Ts>
inline constexpr bool is_alternative_of<A, std::variant<Ts...>> = (std::is_same_v<A, Ts> || ...);

// The parser's mapping of source operators to these is its own; there is no three-way
// comparison operator. Symbol and keyword forms of and/or are separate because their
// precedences differ. Pow is PHP's ** (and CompoundOp::Pow its **=).
enum class BinOp : std::uint8_t {
    Add, Sub, Mul, Div, Mod, Concat, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight,
    Equal, NotEqual, Identical, NotIdentical, Less, Greater, LessEq, GreaterEq,
    LogicalAnd, LogicalOr, LogicalXor, KeywordAnd, KeywordOr, Pow,
};
enum class UnaryOp : std::uint8_t { Negate, Not, BitwiseNot, Plus };
enum class CastType : std::uint8_t { Int, Float, String, Bool, Array };
enum class CompoundOp : std::uint8_t {
    Concat, Add, Sub, Mul, Div, Mod, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight, Pow,
};
enum class Visibility : std::uint8_t { Public, Protected, Private };

// The fields of an alternative or record in declaration order, for the generic copy,
// rendering and release in ast.cpp. NAMED ones render as `Name { field: value, .. }`,
// the others as `Name(value, ..)`, or as the bare name when they have no field.
// `T::fields_of(node)` gives them as a tuple of references (const ones for a const
// node). It is a template so that the tuples are made only in ast.cpp, which asks
// for them, not in every file that includes this header. At most five fields.
#define PHP_VM_AST_ARITY_(_1, _2, _3, _4, _5, n, ...) n
#define PHP_VM_AST_CAT_(a, b) PHP_VM_AST_CAT2_(a, b)
#define PHP_VM_AST_CAT2_(a, b) a##b
#define PHP_VM_AST_OF1(a) s.a
#define PHP_VM_AST_OF2(a, b) s.a, s.b
#define PHP_VM_AST_OF3(a, b, c) s.a, s.b, s.c
#define PHP_VM_AST_OF4(a, b, c, d) s.a, s.b, s.c, s.d
#define PHP_VM_AST_OF5(a, b, c, d, e) s.a, s.b, s.c, s.d, s.e
#define PHP_VM_AST_FIELDS_(...)                                                                \
    template <class S>                                                                         \
    static auto fields_of(S& s) {                                                              \
        return std::tie(                                                                       \
            PHP_VM_AST_CAT_(PHP_VM_AST_OF, PHP_VM_AST_ARITY_(__VA_ARGS__, 5, 4, 3, 2, 1))(__VA_ARGS__)); \
    }
#define PHP_VM_AST_UNIT(type)                       \
    static constexpr std::string_view NAME = #type; \
    static constexpr bool NAMED = false;            \
    template <class S>                              \
    static std::tuple<> fields_of(S&) {             \
        return {};                                  \
    }
#define PHP_VM_AST_POSITIONAL(type, ...)            \
    static constexpr std::string_view NAME = #type; \
    static constexpr bool NAMED = false;            \
    PHP_VM_AST_FIELDS_(__VA_ARGS__)
// `names` is the comma-separated list of the rendered field names.
#define PHP_VM_AST_NAMED_AS(type, names, ...)                \
    static constexpr std::string_view NAME = #type;          \
    static constexpr bool NAMED = true;                      \
    static constexpr std::string_view FIELD_NAMES = names;   \
    PHP_VM_AST_FIELDS_(__VA_ARGS__)
#define PHP_VM_AST_NAMED(type, ...) PHP_VM_AST_NAMED_AS(type, #__VA_ARGS__, __VA_ARGS__)

// The alternatives carry no default member initialisers (a nested struct with them
// is not default-constructible to GCC until the enclosing struct is complete): build
// them with braces, which zeroes what is left out.
struct Expr {
    struct IntLiteral { std::int64_t value; PHP_VM_AST_POSITIONAL(IntLiteral, value) };
    struct FloatLiteral { double value; PHP_VM_AST_POSITIONAL(FloatLiteral, value) };
    // After escape processing.
    struct StringLiteral { Bytes value; PHP_VM_AST_POSITIONAL(StringLiteral, value) };
    struct Null { PHP_VM_AST_UNIT(Null) };
    struct True { PHP_VM_AST_UNIT(True) };
    struct False { PHP_VM_AST_UNIT(False) };
    struct Variable { Name name; PHP_VM_AST_POSITIONAL(Variable, name) };
    // $$x, ${expr}: `name` gives the variable's name.
    struct VariableVariable { Box<Expr> name; PHP_VM_AST_POSITIONAL(VariableVariable, name) };
    // $GLOBALS.
    struct Globals { PHP_VM_AST_UNIT(Globals) };
    struct ArrayAccess {
        Box<Expr> base;
        Box<Expr> index;
        PHP_VM_AST_POSITIONAL(ArrayAccess, base, index)
    };
    // A call by a bare identifier has a `StringLiteral` holding the identifier as `name`.
    struct FunctionCall {
        Box<Expr> name;
        std::vector<Expr> args;
        PHP_VM_AST_NAMED(FunctionCall, name, args)
    };
    struct Eval { Box<Expr> code; PHP_VM_AST_POSITIONAL(Eval, code) };
    struct Assert { Box<Expr> code; PHP_VM_AST_POSITIONAL(Assert, code) };
    struct DefineCall {
        Box<Expr> name;
        Box<Expr> value;
        PHP_VM_AST_POSITIONAL(DefineCall, name, value)
    };
    struct DefinedCall { Box<Expr> name; PHP_VM_AST_POSITIONAL(DefinedCall, name) };
    struct Isset { std::vector<Expr> exprs; PHP_VM_AST_POSITIONAL(Isset, exprs) };
    struct EmptyCheck { Box<Expr> expr; PHP_VM_AST_POSITIONAL(EmptyCheck, expr) };
    // exit / die, with or without an argument.
    struct Die { std::optional<Box<Expr>> status; PHP_VM_AST_POSITIONAL(Die, status) };
    struct BinaryOp {
        Box<Expr> left;
        BinOp op;
        Box<Expr> right;
        PHP_VM_AST_NAMED(BinaryOp, left, op, right)
    };
    struct UnaryOp {
        ast::UnaryOp op;
        Box<Expr> operand;
        PHP_VM_AST_NAMED(UnaryOp, op, operand)
    };
    // ++$v, --$v and $v++, $v-- on a plain variable.
    struct PreIncDec {
        Name var;
        bool is_increment;
        PHP_VM_AST_NAMED(PreIncDec, var, is_increment)
    };
    struct PostIncDec {
        Name var;
        bool is_increment;
        PHP_VM_AST_NAMED(PostIncDec, var, is_increment)
    };
    // The same on any other operand.
    struct PreIncDecExpr {
        Box<Expr> expr;
        bool is_increment;
        PHP_VM_AST_NAMED(PreIncDecExpr, expr, is_increment)
    };
    struct PostIncDecExpr {
        Box<Expr> expr;
        bool is_increment;
        PHP_VM_AST_NAMED(PostIncDecExpr, expr, is_increment)
    };
    // `then_expr` is absent for c ?: b.
    struct Ternary {
        Box<Expr> condition;
        std::optional<Box<Expr>> then_expr;
        Box<Expr> else_expr;
        PHP_VM_AST_NAMED(Ternary, condition, then_expr, else_expr)
    };
    struct NullCoalesce {
        Box<Expr> left;
        Box<Expr> right;
        PHP_VM_AST_NAMED(NullCoalesce, left, right)
    };
    // array(...) or [...]; keys may be on some elements only.
    struct ArrayLiteral {
        std::vector<ArrayElement> elements;
        PHP_VM_AST_POSITIONAL(ArrayLiteral, elements)
    };
    struct Cast {
        CastType type;
        Box<Expr> expr;
        PHP_VM_AST_POSITIONAL(Cast, type, expr)
    };
    // @x
    struct ErrorSuppress { Box<Expr> expr; PHP_VM_AST_POSITIONAL(ErrorSuppress, expr) };
    // Assignments used as expressions.
    struct Assign {
        Box<AssignTarget> target;
        Box<Expr> value;
        PHP_VM_AST_NAMED(Assign, target, value)
    };
    struct CompoundAssign {
        Box<AssignTarget> target;
        CompoundOp op;
        Box<Expr> value;
        PHP_VM_AST_NAMED(CompoundAssign, target, op, value)
    };
    // list(...) or [...] as a pattern; an absent entry is a skipped position.
    struct ListExpr {
        std::vector<std::optional<AssignTarget>> targets;
        PHP_VM_AST_POSITIONAL(ListExpr, targets)
    };
    struct Print { Box<Expr> expr; PHP_VM_AST_POSITIONAL(Print, expr) };
    // A bare name used as a value.
    struct ConstantRef { Name name; PHP_VM_AST_POSITIONAL(ConstantRef, name) };
    struct New {
        Name class_name;
        std::vector<Expr> args;
        PHP_VM_AST_NAMED(New, class_name, args)
    };
    struct MethodCall {
        Box<Expr> object;
        Name method;
        std::vector<Expr> args;
        PHP_VM_AST_NAMED(MethodCall, object, method, args)
    };
    struct PropertyAccess {
        Box<Expr> object;
        Name property;
        PHP_VM_AST_NAMED(PropertyAccess, object, property)
    };
    struct StaticMethodCall {
        Name class_name;
        Name method;
        std::vector<Expr> args;
        PHP_VM_AST_NAMED(StaticMethodCall, class_name, method, args)
    };
    // A class constant or static member read, C::X.
    struct StaticAccess {
        Name class_name;
        Name member;
        PHP_VM_AST_NAMED(StaticAccess, class_name, member)
    };
    // function (...) use (...) { ... }; the flag of a captured variable is true for a
    // by-reference capture.
    struct Closure {
        SharedList<FuncParam> params;
        SharedList<Stmt> body;
        std::vector<std::pair<Name, bool>> use_vars;
        PHP_VM_AST_NAMED(Closure, params, body, use_vars)
    };
    // $this.
    struct This { PHP_VM_AST_UNIT(This) };
    struct Instanceof {
        Box<Expr> expr;
        Name class_name;
        PHP_VM_AST_NAMED(Instanceof, expr, class_name)
    };
    // new whose class is a variable's value (a class name, or an object of the class):
    // new $c, new $this->cls($a), new $t['k'].
    struct NewDynamic {
        Box<Expr> class_expr;
        std::vector<Expr> args;
        PHP_VM_AST_NAMED(NewDynamic, class_expr, args)
    };
    // A property whose name is computed: $o->$p, $o->{expr}.
    struct PropertyAccessDynamic {
        Box<Expr> object;
        Box<Expr> property;
        PHP_VM_AST_NAMED(PropertyAccessDynamic, object, property)
    };

    using Node = std::variant<IntLiteral, FloatLiteral, StringLiteral, Null, True, False, Variable,
                              VariableVariable, Globals, ArrayAccess, FunctionCall, Eval, Assert,
                              DefineCall, DefinedCall, Isset, EmptyCheck, Die, BinaryOp, UnaryOp,
                              PreIncDec, PostIncDec, PreIncDecExpr, PostIncDecExpr, Ternary,
                              NullCoalesce, ArrayLiteral, Cast, ErrorSuppress, Assign, CompoundAssign,
                              ListExpr, Print, ConstantRef, New, MethodCall, PropertyAccess,
                              StaticMethodCall, StaticAccess, Closure, This, Instanceof, NewDynamic,
                              PropertyAccessDynamic>;
    Node node;

    Expr() noexcept;  // Null
    template <class A>
        requires is_alternative_of<A, Node>
    Expr(A alternative) noexcept : node(std::in_place_type<A>, std::move(alternative)) {}
    Expr(const Expr& other);
    Expr(Expr&& other) noexcept;
    Expr& operator=(const Expr& other);
    Expr& operator=(Expr&& other) noexcept;
    ~Expr();

    Expr clone() const { return *this; }
};

struct AssignTarget {
    struct Variable { Name name; PHP_VM_AST_POSITIONAL(Variable, name) };
    // $$x = ...: `name` gives the variable's name.
    struct VariableVariable { Box<Expr> name; PHP_VM_AST_POSITIONAL(VariableVariable, name) };
    // base[index] = ...; bases nest ($a[1][2]).
    struct ArrayAccess {
        Box<AssignTarget> base;
        Expr index;
        PHP_VM_AST_POSITIONAL(ArrayAccess, base, index)
    };
    // base[] = ...
    struct ArrayPush { Box<AssignTarget> base; PHP_VM_AST_POSITIONAL(ArrayPush, base) };
    // A destructuring target; an absent entry is a skipped position.
    struct List { std::vector<std::optional<AssignTarget>> targets; PHP_VM_AST_POSITIONAL(List, targets) };
    struct ObjectProperty {
        Box<AssignTarget> object;
        Name property;
        PHP_VM_AST_POSITIONAL(ObjectProperty, object, property)
    };
    // A property whose name is computed.
    struct ObjectPropertyDynamic {
        Box<AssignTarget> object;
        Box<Expr> property;
        PHP_VM_AST_POSITIONAL(ObjectPropertyDynamic, object, property)
    };
    // C::$p = ... (the property without the dollar sign).
    struct StaticProperty {
        Name class_name;
        Name property;
        PHP_VM_AST_POSITIONAL(StaticProperty, class_name, property)
    };

    using Node = std::variant<Variable, VariableVariable, ArrayAccess, ArrayPush, List, ObjectProperty,
                              ObjectPropertyDynamic, StaticProperty>;
    Node node;

    AssignTarget() noexcept;  // Variable with an empty name
    template <class A>
        requires is_alternative_of<A, Node>
    AssignTarget(A alternative) noexcept : node(std::in_place_type<A>, std::move(alternative)) {}
    AssignTarget(const AssignTarget& other);
    AssignTarget(AssignTarget&& other) noexcept;
    AssignTarget& operator=(const AssignTarget& other);
    AssignTarget& operator=(AssignTarget&& other) noexcept;
    ~AssignTarget();

    AssignTarget clone() const { return *this; }
};

struct FuncParam {
    Name name;
    std::optional<Expr> default_value;
    bool by_reference = false;  // declared with a leading &
    PHP_VM_AST_NAMED_AS(FuncParam, "name, default, by_reference", name, default_value, by_reference)
};

struct ArrayElement {
    std::optional<Expr> key;  // absent for an element without =>
    Expr value;
    PHP_VM_AST_NAMED(ArrayElement, key, value)
};

struct SwitchCase {
    std::optional<Expr> value;  // absent for the default case
    std::vector<Stmt> body;
    PHP_VM_AST_NAMED(SwitchCase, value, body)
};

struct CatchClause {
    std::optional<Name> type_name;  // the caught class, qualified names with their backslashes
    Name var_name;
    std::vector<Stmt> body;
    std::vector<Name> other_types;  // the further classes of catch (A | B $e)
    PHP_VM_AST_NAMED(CatchClause, type_name, var_name, body, other_types)
};

struct ClassMethod {
    Name name;
    SharedList<FuncParam> params;
    SharedList<Stmt> body;
    bool is_static = false;
    Visibility visibility = Visibility::Public;
    PHP_VM_AST_NAMED(ClassMethod, name, params, body, is_static, visibility)
};

struct ClassProperty {
    Name name;
    std::optional<Expr> default_value;
    bool is_static = false;
    Visibility visibility = Visibility::Public;
    PHP_VM_AST_NAMED_AS(ClassProperty, "name, default, is_static, visibility", name, default_value,
                        is_static, visibility)
};

struct ClassConstant {
    Name name;
    Expr value;
    PHP_VM_AST_NAMED(ClassConstant, name, value)
};

// A statement holds its expressions and assignment targets by value.
struct Stmt {
    struct Expression { Expr expr; PHP_VM_AST_POSITIONAL(Expression, expr) };
    struct Echo { std::vector<Expr> exprs; PHP_VM_AST_POSITIONAL(Echo, exprs) };
    struct Assign {
        AssignTarget target;
        Expr value;
        PHP_VM_AST_NAMED(Assign, target, value)
    };
    struct CompoundAssign {
        AssignTarget target;
        CompoundOp op;
        Expr value;
        PHP_VM_AST_NAMED(CompoundAssign, target, op, value)
    };
    struct If {
        Expr condition;
        std::vector<Stmt> then_body;
        std::vector<std::pair<Expr, std::vector<Stmt>>> elseif_clauses;
        std::optional<std::vector<Stmt>> else_body;
        PHP_VM_AST_NAMED(If, condition, then_body, elseif_clauses, else_body)
    };
    struct While {
        Expr condition;
        std::vector<Stmt> body;
        PHP_VM_AST_NAMED(While, condition, body)
    };
    struct DoWhile {
        std::vector<Stmt> body;
        Expr condition;
        PHP_VM_AST_NAMED(DoWhile, body, condition)
    };
    struct For {
        std::vector<Stmt> init;
        std::vector<Expr> condition;
        std::vector<Stmt> update;
        std::vector<Stmt> body;
        PHP_VM_AST_NAMED(For, init, condition, update, body)
    };
    // The loop variables are plain variable names.
    struct ForEach {
        Expr iterable;
        std::optional<Name> key_var;
        Name value_var;
        std::vector<Stmt> body;
        PHP_VM_AST_NAMED(ForEach, iterable, key_var, value_var, body)
    };
    struct Switch {
        Expr expr;
        std::vector<SwitchCase> cases;
        PHP_VM_AST_NAMED(Switch, expr, cases)
    };
    struct Return { std::optional<Expr> value; PHP_VM_AST_POSITIONAL(Return, value) };
    // `level` is any expression: the tree does not check it is a constant.
    struct Break { std::optional<Expr> level; PHP_VM_AST_POSITIONAL(Break, level) };
    struct Continue { std::optional<Expr> level; PHP_VM_AST_POSITIONAL(Continue, level) };
    struct FunctionDecl {
        Name name;
        SharedList<FuncParam> params;
        SharedList<Stmt> body;
        PHP_VM_AST_NAMED(FunctionDecl, name, params, body)
    };
    struct Global { std::vector<Name> names; PHP_VM_AST_POSITIONAL(Global, names) };
    // One variable of a static declaration.
    struct StaticVar {
        Name name;
        std::optional<Expr> init;
        PHP_VM_AST_POSITIONAL(StaticVar, name, init)
    };
    struct Unset { std::vector<Expr> exprs; PHP_VM_AST_POSITIONAL(Unset, exprs) };
    struct Goto { Name label; PHP_VM_AST_POSITIONAL(Goto, label) };
    struct Label { Name name; PHP_VM_AST_POSITIONAL(Label, name) };
    // A class and the class-like declarations the parser accepts.
    struct ClassDef {
        Name name;
        std::optional<Name> parent;
        std::vector<ClassProperty> properties;
        std::vector<ClassMethod> methods;
        std::vector<ClassConstant> constants;
        PHP_VM_AST_NAMED(ClassDef, name, parent, properties, methods, constants)
    };
    struct TryCatch {
        std::vector<Stmt> try_body;
        std::vector<CatchClause> catches;
        std::optional<std::vector<Stmt>> finally_body;
        PHP_VM_AST_NAMED(TryCatch, try_body, catches, finally_body)
    };
    struct Throw { Expr expr; PHP_VM_AST_POSITIONAL(Throw, expr) };
    // include and require, with the path expression.
    struct Include { Expr path; PHP_VM_AST_POSITIONAL(Include, path) };
    // An empty statement, and what the parser leaves for a construct it reads and drops.
    struct Noop { PHP_VM_AST_UNIT(Noop) };
    // Text outside the PHP tags.
    struct InlineHtml { Bytes html; PHP_VM_AST_POSITIONAL(InlineHtml, html) };

    using Node = std::variant<Expression, Echo, Assign, CompoundAssign, If, While, DoWhile, For, ForEach,
                              Switch, Return, Break, Continue, FunctionDecl, Global, StaticVar, Unset,
                              Goto, Label, ClassDef, TryCatch, Throw, Include, Noop, InlineHtml>;
    Node node;

    Stmt() noexcept;  // Noop
    template <class A>
        requires is_alternative_of<A, Node>
    Stmt(A alternative) noexcept : node(std::in_place_type<A>, std::move(alternative)) {}
    Stmt(const Stmt& other);
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(const Stmt& other);
    Stmt& operator=(Stmt&& other) noexcept;
    ~Stmt();

    Stmt clone() const { return *this; }
};

#undef PHP_VM_AST_NAMED
#undef PHP_VM_AST_NAMED_AS
#undef PHP_VM_AST_POSITIONAL
#undef PHP_VM_AST_UNIT
#undef PHP_VM_AST_FIELDS_
#undef PHP_VM_AST_OF5
#undef PHP_VM_AST_OF4
#undef PHP_VM_AST_OF3
#undef PHP_VM_AST_OF2
#undef PHP_VM_AST_OF1
#undef PHP_VM_AST_CAT2_
#undef PHP_VM_AST_CAT_
#undef PHP_VM_AST_ARITY_

inline Box<Expr> box(Expr e) { return std::make_unique<Expr>(std::move(e)); }
inline Box<AssignTarget> box(AssignTarget t) { return std::make_unique<AssignTarget>(std::move(t)); }
template <class T>
SharedList<T> share(std::vector<T> items) {
    return std::make_shared<const std::vector<T>>(std::move(items));
}

// The debug rendering, for diagnostics only: a unit variant as its name, a positional
// one as Name(a, b), a named one or a record as Name { field: a, .. }; lists in square
// brackets, None / Some(x), names as quoted escaped text (utils::quoted), bytes as a
// list of decimal numbers, flags as true / false, floats in their shortest form.
std::string debug(const Expr& e);
std::string debug(const Stmt& s);
std::string debug(const AssignTarget& t);
std::string debug(std::span<const Stmt> statements);  // [a, b]
std::string debug(const FuncParam& p);
std::string debug(const ArrayElement& e);
std::string debug(const SwitchCase& c);
std::string debug(const CatchClause& c);
std::string debug(const ClassMethod& m);
std::string debug(const ClassProperty& p);
std::string debug(const ClassConstant& c);
std::string_view debug(BinOp op);
std::string_view debug(UnaryOp op);
std::string_view debug(CastType type);
std::string_view debug(CompoundOp op);
std::string_view debug(Visibility visibility);

}  // namespace php_vm::ast
