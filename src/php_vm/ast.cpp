#include "php_vm/ast.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace php_vm::ast {

static_assert(std::variant_size_v<Expr::Node> == 44);
static_assert(std::variant_size_v<Stmt::Node> == 25);
static_assert(std::variant_size_v<AssignTarget::Node> == 8);
static_assert(std::is_same_v<std::variant_alternative_t<3, Expr::Node>, Expr::Null>);
static_assert(std::is_same_v<std::variant_alternative_t<41, Expr::Node>, Expr::Instanceof>);
static_assert(std::is_same_v<std::variant_alternative_t<43, Expr::Node>, Expr::PropertyAccessDynamic>);
static_assert(std::is_same_v<std::variant_alternative_t<23, Stmt::Node>, Stmt::Noop>);
static_assert(std::is_same_v<std::variant_alternative_t<7, AssignTarget::Node>, AssignTarget::StaticProperty>);
static_assert(std::is_nothrow_move_constructible_v<Expr> && std::is_nothrow_move_constructible_v<Stmt> &&
              std::is_nothrow_move_constructible_v<AssignTarget>);

namespace {

// What a field is, for the generic walks below. Every tree type is built from nodes,
// records (the variant alternatives and the plain records, which list their fields),
// boxes, optionals, vectors, pairs and shared lists of these, and scalars.
template <class T>
concept TreeNode = std::same_as<T, Expr> || std::same_as<T, Stmt> || std::same_as<T, AssignTarget>;
template <class T>
concept TreeRecord = requires { T::NAME; };

template <class T>
struct BoxOf : std::false_type {};
template <class T>
struct BoxOf<Box<T>> : std::true_type {};
template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {};
template <class T>
struct VectorOf : std::false_type {};
template <class T>
struct VectorOf<std::vector<T>> : std::true_type {};
template <class T>
struct PairOf : std::false_type {};
template <class A, class B>
struct PairOf<std::pair<A, B>> : std::true_type {};
template <class T>
struct SharedListOf : std::false_type {};
template <class T>
struct SharedListOf<SharedList<T>> : std::true_type {};

template <class T>
constexpr bool holds_nodes();

template <class Tuple>
struct FieldsHoldNodes;
template <class... F>
struct FieldsHoldNodes<std::tuple<F...>> {
    static constexpr bool value = (holds_nodes<std::remove_cvref_t<F>>() || ...);
};

// Whether a value of type T can own a node. Bytes and vectors of names cannot; their
// copies and releases need no work list.
template <class T>
constexpr bool holds_nodes() {
    if constexpr (TreeNode<T> || BoxOf<T>::value || SharedListOf<T>::value) {
        return true;
    } else if constexpr (OptionalOf<T>::value || VectorOf<T>::value) {
        return holds_nodes<typename T::value_type>();
    } else if constexpr (PairOf<T>::value) {
        return holds_nodes<typename T::first_type>() || holds_nodes<typename T::second_type>();
    } else if constexpr (TreeRecord<T>) {
        return FieldsHoldNodes<decltype(T::fields_of(std::declval<const T&>()))>::value;
    } else {
        return false;
    }
}

template <class Variant>
struct AlternativesHoldNodes;
template <class... A>
struct AlternativesHoldNodes<std::variant<A...>> {
    static constexpr std::array<bool, sizeof...(A)> value{holds_nodes<A>()...};
};

// By the alternative's type: a moved-from node is the childless default, so a node of
// an alternative that can hold children is taken to have some.
template <TreeNode N>
bool may_have_children(const N& n) {
    return AlternativesHoldNodes<typename N::Node>::value[n.node.index()];
}

template <class F, class... T>
void for_each_field(std::tuple<T...> fields, F&& f) {
    std::apply([&](auto&... field) { (f(field), ...); }, fields);
}

template <class F, class... S, class... D>
void for_each_field_pair(std::tuple<S...> src, std::tuple<D...> dst, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(src), std::get<I>(dst)), ...);
    }(std::index_sequence_for<S...>{});
}

// A node's destructor moves its child nodes (and the shared lists it holds) into the
// thread's active drain instead of destroying them in place; the drain destroys them
// one at a time, each in turn handing its own children over. The native stack stays a
// few frames deep however deep the tree is.

struct Drain {
    // Boxed children move as their boxes; children held by value move as values.
    std::vector<Box<Expr>> boxed_exprs;
    std::vector<Box<AssignTarget>> boxed_targets;
    std::vector<Expr> exprs;
    std::vector<Stmt> stmts;
    std::vector<AssignTarget> targets;
    std::vector<SharedList<Stmt>> bodies;
    std::vector<SharedList<FuncParam>> params;

    void take(Expr& e) {
        if (may_have_children(e)) exprs.push_back(std::move(e));
    }
    void take(Stmt& s) {
        if (may_have_children(s)) stmts.push_back(std::move(s));
    }
    void take(AssignTarget& t) {
        if (may_have_children(t)) targets.push_back(std::move(t));
    }
    void take(Box<Expr>& e) {
        if (may_have_children(*e)) boxed_exprs.push_back(std::move(e));
    }
    void take(Box<AssignTarget>& t) {
        if (may_have_children(*t)) boxed_targets.push_back(std::move(t));
    }
    void take(SharedList<Stmt>& list) { bodies.push_back(std::move(list)); }
    void take(SharedList<FuncParam>& list) { params.push_back(std::move(list)); }

    template <class T>
    static bool drop_last(std::vector<T>& items) {
        if (items.empty()) return false;
        // Moved out before the pop: the item's destructor feeds this drain, whose
        // vectors must not be in the middle of an erase.
        T item = std::move(items.back());
        items.pop_back();
        return true;
    }

    void run() {
        while (drop_last(boxed_exprs) || drop_last(exprs) || drop_last(stmts) || drop_last(boxed_targets) ||
               drop_last(targets) || drop_last(bodies) || drop_last(params)) {
        }
    }
};

thread_local Drain* active_drain = nullptr;

template <class T>
void detach(T& field, Drain& drain) {
    if constexpr (!holds_nodes<T>()) {
        return;
    } else if constexpr (TreeNode<T>) {
        drain.take(field);
    } else if constexpr (BoxOf<T>::value || SharedListOf<T>::value) {
        if (field) drain.take(field);
    } else if constexpr (OptionalOf<T>::value) {
        if (field) detach(*field, drain);
    } else if constexpr (VectorOf<T>::value) {
        for (auto& item : field) detach(item, drain);
    } else if constexpr (PairOf<T>::value) {
        detach(field.first, drain);
        detach(field.second, drain);
    } else {
        static_assert(TreeRecord<T>);
        for_each_field(T::fields_of(field), [&](auto& f) { detach(f, drain); });
    }
}

template <TreeNode N>
void release(N& n) noexcept {
    if (!may_have_children(n)) return;
    if (Drain* drain = active_drain) {
        std::visit([&](auto& alternative) { detach(alternative, *drain); }, n.node);
        return;
    }
    Drain drain;
    struct Active {
        explicit Active(Drain* d) { active_drain = d; }
        ~Active() { active_drain = nullptr; }
        Active(const Active&) = delete;
        Active& operator=(const Active&) = delete;
    } active{&drain};
    std::visit([&](auto& alternative) { detach(alternative, drain); }, n.node);
    drain.run();
}

// Each child node of the destination is first made as a childless default in its
// final place (a new box, or a slot of a vector sized once), and a job to fill it from
// its source is queued; filling a node queues its own children. Slots never move
// while their jobs wait: nothing is added to a vector after it was sized.

struct CopyJobs {
    std::vector<std::pair<const Expr*, Expr*>> exprs;
    std::vector<std::pair<const Stmt*, Stmt*>> stmts;
    std::vector<std::pair<const AssignTarget*, AssignTarget*>> targets;

    void add(const Expr& src, Expr& dst) { exprs.emplace_back(&src, &dst); }
    void add(const Stmt& src, Stmt& dst) { stmts.emplace_back(&src, &dst); }
    void add(const AssignTarget& src, AssignTarget& dst) { targets.emplace_back(&src, &dst); }

    void run();
};

template <class T>
void copy_field(const T& src, T& dst, CopyJobs& jobs) {
    if constexpr (!holds_nodes<T>() || SharedListOf<T>::value) {
        dst = src;
    } else if constexpr (TreeNode<T>) {
        jobs.add(src, dst);
    } else if constexpr (BoxOf<T>::value) {
        if (src) {
            dst = std::make_unique<typename T::element_type>();
            copy_field(*src, *dst, jobs);
        } else {
            dst.reset();
        }
    } else if constexpr (OptionalOf<T>::value) {
        if (src) {
            dst.emplace();
            copy_field(*src, *dst, jobs);
        } else {
            dst.reset();
        }
    } else if constexpr (VectorOf<T>::value) {
        dst = T(src.size());
        for (std::size_t i = 0; i < src.size(); ++i) copy_field(src[i], dst[i], jobs);
    } else if constexpr (PairOf<T>::value) {
        copy_field(src.first, dst.first, jobs);
        copy_field(src.second, dst.second, jobs);
    } else {
        static_assert(TreeRecord<T>);
        for_each_field_pair(T::fields_of(src), T::fields_of(dst),
                            [&](const auto& s, auto& d) { copy_field(s, d, jobs); });
    }
}

template <TreeNode N>
void fill(const N& src, N& dst, CopyJobs& jobs) {
    std::visit(
        [&](const auto& alternative) {
            using A = std::decay_t<decltype(alternative)>;
            copy_field(alternative, dst.node.template emplace<A>(), jobs);
        },
        src.node);
}

void CopyJobs::run() {
    for (;;) {
        if (!exprs.empty()) {
            auto [src, dst] = exprs.back();
            exprs.pop_back();
            fill(*src, *dst, *this);
        } else if (!stmts.empty()) {
            auto [src, dst] = stmts.back();
            stmts.pop_back();
            fill(*src, *dst, *this);
        } else if (!targets.empty()) {
            auto [src, dst] = targets.back();
            targets.pop_back();
            fill(*src, *dst, *this);
        } else {
            return;
        }
    }
}

// `dst` is a childless default.
template <TreeNode N>
void copy_tree(const N& src, N& dst) {
    CopyJobs jobs;  // allocates only when the source has children
    fill(src, dst, jobs);
    jobs.run();
}

constexpr std::array<std::string_view, 25> BIN_OP_NAMES{
    "Add", "Sub", "Mul", "Div", "Mod", "Concat", "BitAnd", "BitOr", "BitXor", "ShiftLeft", "ShiftRight",
    "Equal", "NotEqual", "Identical", "NotIdentical", "Less", "Greater", "LessEq", "GreaterEq",
    "LogicalAnd", "LogicalOr", "LogicalXor", "KeywordAnd", "KeywordOr", "Pow",
};
static_assert(BIN_OP_NAMES.size() == static_cast<std::size_t>(BinOp::Pow) + 1);
constexpr std::array<std::string_view, 4> UNARY_OP_NAMES{"Negate", "Not", "BitwiseNot", "Plus"};
static_assert(UNARY_OP_NAMES.size() == static_cast<std::size_t>(UnaryOp::Plus) + 1);
constexpr std::array<std::string_view, 5> CAST_TYPE_NAMES{"Int", "Float", "String", "Bool", "Array"};
static_assert(CAST_TYPE_NAMES.size() == static_cast<std::size_t>(CastType::Array) + 1);
constexpr std::array<std::string_view, 12> COMPOUND_OP_NAMES{
    "Concat", "Add", "Sub", "Mul", "Div", "Mod", "BitAnd", "BitOr", "BitXor", "ShiftLeft", "ShiftRight", "Pow",
};
static_assert(COMPOUND_OP_NAMES.size() == static_cast<std::size_t>(CompoundOp::Pow) + 1);
constexpr std::array<std::string_view, 3> VISIBILITY_NAMES{"Public", "Protected", "Private"};
static_assert(VISIBILITY_NAMES.size() == static_cast<std::size_t>(Visibility::Private) + 1);

template <std::size_t N, class E>
std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
    auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : std::string_view("?");
}

// The shortest text that reads back as the same double; integral values keep ".0",
// magnitudes from 1e16 up and below 1e-4 take the exponent form (1e16, 1.5e-7).
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const double magnitude = std::fabs(v);
    if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
        std::string_view text(buf, static_cast<std::size_t>(end - buf));  // 1.5e+16, 1e-05
        auto e = text.find('e');
        std::string out(text.substr(0, e));
        out += 'e';
        std::string_view exponent = text.substr(e + 1);
        if (exponent.front() == '-') out += '-';
        exponent.remove_prefix(1);
        while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
        out += exponent;
        return out;
    }
    auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    std::string out(buf, end);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

constexpr std::size_t count_names(std::string_view names) {
    std::size_t n = 1;
    for (char c : names) n += c == ',';
    return n;
}

// The i-th entry of a comma-separated field name list.
std::string_view field_name(std::string_view names, std::size_t i) {
    for (; i > 0; --i) names.remove_prefix(names.find(',') + 1);
    names = names.substr(0, names.find(','));
    while (!names.empty() && names.front() == ' ') names.remove_prefix(1);
    while (!names.empty() && names.back() == ' ') names.remove_suffix(1);
    return names;
}

// Renders a node by expanding it into text and child nodes. The text up to the first
// child is next in the output and goes straight out; the rest waits on a stack of
// pieces, pushed in reverse so that the next piece of output is always on top. Waiting
// text is kept in one growing buffer, not in a string per piece.
class Renderer {
public:
    template <TreeNode N>
    std::string run(const N& root) {
        expand(root);
        drain();
        return std::move(out_);
    }

    std::string run(std::span<const Stmt> statements) {
        list(statements);
        end_expansion();
        drain();
        return std::move(out_);
    }

    template <class T>
    std::string run_value(const T& value) {
        field(value);
        end_expansion();
        drain();
        return std::move(out_);
    }

private:
    struct Piece {
        enum class Kind : std::uint8_t { Text, Expr, Stmt, Target } kind;
        const void* node;
        std::size_t begin;   // of the text in `waiting_`
        std::size_t length;
    };

    void drain() {
        while (!stack_.empty()) {
            Piece piece = stack_.back();
            stack_.pop_back();
            switch (piece.kind) {
                case Piece::Kind::Text: out_.append(waiting_, piece.begin, piece.length); break;
                case Piece::Kind::Expr: expand(*static_cast<const Expr*>(piece.node)); break;
                case Piece::Kind::Stmt: expand(*static_cast<const Stmt*>(piece.node)); break;
                case Piece::Kind::Target: expand(*static_cast<const AssignTarget*>(piece.node)); break;
            }
            if (stack_.empty()) {
                waiting_.clear();
                text_begin_ = 0;
            }
        }
    }

    template <TreeNode N>
    void expand(const N& n) {
        std::visit([&](const auto& alternative) { record(alternative); }, n.node);
        end_expansion();
    }

    void end_expansion() {
        flush_text();
        stack_.insert(stack_.end(), pieces_.rbegin(), pieces_.rend());
        pieces_.clear();
        direct_ = true;
    }

    void text(std::string_view s) {
        if (direct_) {
            out_ += s;
        } else {
            waiting_ += s;
        }
    }
    void flush_text() {
        if (waiting_.size() > text_begin_) {
            pieces_.push_back({Piece::Kind::Text, nullptr, text_begin_, waiting_.size() - text_begin_});
        }
        text_begin_ = waiting_.size();
    }
    void child(const Expr& e) { add_child(Piece::Kind::Expr, &e); }
    void child(const Stmt& s) { add_child(Piece::Kind::Stmt, &s); }
    void child(const AssignTarget& t) { add_child(Piece::Kind::Target, &t); }
    void add_child(Piece::Kind kind, const void* node) {
        flush_text();
        pieces_.push_back({kind, node, 0, 0});
        direct_ = false;
    }

    template <class T>
    void list(const T& items) {
        text("[");
        bool first = true;
        for (const auto& item : items) {
            if (!first) text(", ");
            first = false;
            field(item);
        }
        text("]");
    }

    template <class R>
    void record(const R& r) {
        text(R::NAME);
        constexpr std::size_t count = std::tuple_size_v<decltype(R::fields_of(r))>;
        if constexpr (count == 0) {
            return;
        } else if constexpr (R::NAMED) {
            static_assert(count_names(R::FIELD_NAMES) == count);
            text(" { ");
            std::size_t i = 0;
            for_each_field(R::fields_of(r), [&](const auto& f) {
                if (i > 0) text(", ");
                text(field_name(R::FIELD_NAMES, i++));
                text(": ");
                field(f);
            });
            text(" }");
        } else {
            text("(");
            bool first = true;
            for_each_field(R::fields_of(r), [&](const auto& f) {
                if (!first) text(", ");
                first = false;
                field(f);
            });
            text(")");
        }
    }

    template <class T>
    void field(const T& v) {
        if constexpr (TreeNode<T>) {
            child(v);
        } else if constexpr (BoxOf<T>::value) {
            if (v) {
                field(*v);
            } else {
                text("<null>");
            }
        } else if constexpr (SharedListOf<T>::value) {
            if (v) {
                list(*v);
            } else {
                text("[]");
            }
        } else if constexpr (OptionalOf<T>::value) {
            if (v) {
                text("Some(");
                field(*v);
                text(")");
            } else {
                text("None");
            }
        } else if constexpr (std::is_same_v<T, Bytes>) {
            text("[");
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i > 0) text(", ");
                text(fmt::format("{}", v[i]));
            }
            text("]");
        } else if constexpr (VectorOf<T>::value) {
            list(v);
        } else if constexpr (PairOf<T>::value) {
            text("(");
            field(v.first);
            text(", ");
            field(v.second);
            text(")");
        } else if constexpr (TreeRecord<T>) {
            record(v);
        } else if constexpr (std::is_same_v<T, Name>) {
            text(utils::quoted(v));
        } else if constexpr (std::is_same_v<T, bool>) {
            text(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            text(fmt::format("{}", v));
        } else if constexpr (std::is_same_v<T, double>) {
            text(float_text(v));
        } else {
            static_assert(std::is_enum_v<T>);
            text(ast::debug(v));
        }
    }

    std::string out_;
    std::string waiting_;
    std::size_t text_begin_ = 0;  // of the text not yet made a piece
    bool direct_ = true;          // no child yet in the current expansion
    std::vector<Piece> pieces_;   // of the current expansion, in output order
    std::vector<Piece> stack_;
};

}  // namespace

namespace {

template <TreeNode N>
struct Childless;
template <>
struct Childless<Expr> {
    using type = Expr::Null;
};
template <>
struct Childless<Stmt> {
    using type = Stmt::Noop;
};
template <>
struct Childless<AssignTarget> {
    using type = AssignTarget::Variable;
};

template <TreeNode N>
void clear(N& n) noexcept {
    n.node.template emplace<typename Childless<N>::type>();
}

// The replacement is a copy or was taken out first: the source may live inside the
// tree that this assignment releases.
template <TreeNode N>
void replace(N& self, N&& replacement) noexcept {
    self.node = std::move(replacement.node);
    clear(replacement);
}

}  // namespace

Expr::Expr() noexcept : node(std::in_place_type<Null>) {}
Expr::Expr(const Expr& other) : Expr() { copy_tree(other, *this); }
Expr::Expr(Expr&& other) noexcept : node(std::move(other.node)) { clear(other); }
Expr& Expr::operator=(const Expr& other) {
    replace(*this, Expr(other));
    return *this;
}
Expr& Expr::operator=(Expr&& other) noexcept {
    replace(*this, Expr(std::move(other)));
    return *this;
}
Expr::~Expr() { release(*this); }

AssignTarget::AssignTarget() noexcept : node(std::in_place_type<Variable>) {}
AssignTarget::AssignTarget(const AssignTarget& other) : AssignTarget() { copy_tree(other, *this); }
AssignTarget::AssignTarget(AssignTarget&& other) noexcept : node(std::move(other.node)) { clear(other); }
AssignTarget& AssignTarget::operator=(const AssignTarget& other) {
    replace(*this, AssignTarget(other));
    return *this;
}
AssignTarget& AssignTarget::operator=(AssignTarget&& other) noexcept {
    replace(*this, AssignTarget(std::move(other)));
    return *this;
}
AssignTarget::~AssignTarget() { release(*this); }

Stmt::Stmt() noexcept : node(std::in_place_type<Noop>) {}
Stmt::Stmt(const Stmt& other) : Stmt() { copy_tree(other, *this); }
Stmt::Stmt(Stmt&& other) noexcept : node(std::move(other.node)) { clear(other); }
Stmt& Stmt::operator=(const Stmt& other) {
    replace(*this, Stmt(other));
    return *this;
}
Stmt& Stmt::operator=(Stmt&& other) noexcept {
    replace(*this, Stmt(std::move(other)));
    return *this;
}
Stmt::~Stmt() { release(*this); }

std::string debug(const Expr& e) { return Renderer().run(e); }
std::string debug(const Stmt& s) { return Renderer().run(s); }
std::string debug(const AssignTarget& t) { return Renderer().run(t); }
std::string debug(std::span<const Stmt> statements) { return Renderer().run(statements); }
std::string debug(const FuncParam& p) { return Renderer().run_value(p); }
std::string debug(const ArrayElement& e) { return Renderer().run_value(e); }
std::string debug(const SwitchCase& c) { return Renderer().run_value(c); }
std::string debug(const CatchClause& c) { return Renderer().run_value(c); }
std::string debug(const ClassMethod& m) { return Renderer().run_value(m); }
std::string debug(const ClassProperty& p) { return Renderer().run_value(p); }
std::string debug(const ClassConstant& c) { return Renderer().run_value(c); }
std::string_view debug(BinOp op) { return enum_name(BIN_OP_NAMES, op); }
std::string_view debug(UnaryOp op) { return enum_name(UNARY_OP_NAMES, op); }
std::string_view debug(CastType type) { return enum_name(CAST_TYPE_NAMES, type); }
std::string_view debug(CompoundOp op) { return enum_name(COMPOUND_OP_NAMES, op); }
std::string_view debug(Visibility visibility) { return enum_name(VISIBILITY_NAMES, visibility); }

}  // namespace php_vm::ast
