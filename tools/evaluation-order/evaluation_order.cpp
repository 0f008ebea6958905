// A clang plugin that fails the compile on an expression whose result depends on the
// compiler's order of evaluation.
//
// C++ leaves the order of the operands of most operators (`+`, `==`, ...) and of a call's
// arguments unspecified: clang evaluates them left to right, GCC often right to left. Two
// operands of one expression that act on one object give two programs under the two
// compilers. Reported, for two operands of one operator or two arguments of one call:
//   - each calls a non-const member function of `this` (`bind(a) + " = " + bind(b)`, each
//     call pushing a parameter);
//   - one changes a variable or a member of `this` (a non-const member call on it, or passing
//     it to a non-const reference parameter) and the other names it (`f(x.size(), x.pop())`);
//   - one moves a variable and the other names it (`f(x.id, std::move(x))`).
// Operators whose operands C++17 sequences (`<<`, `>>`, assignments, `[]`, `&&`, `||`, `,`)
// and braced initialisers are left alone, and so are the non-const overloads of accessors
// (`begin`, `data`, ...). Only code of source files is read (the file being compiled and the
// sources a unity build's batch includes), not headers.
// The fix is always the same: statements, in the order meant.
//
// Load: clang++-16 -fplugin=<this library> ...

#include <clang/AST/ASTConsumer.h>
#include <clang/ASTMatchers/ASTMatchFinder.h>
#include <clang/ASTMatchers/Dynamic/Diagnostics.h>
#include <clang/ASTMatchers/Dynamic/Parser.h>
#include <clang/Basic/Diagnostic.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendPluginRegistry.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace clang;
using namespace clang::ast_matchers;

// Whether `loc` (where its macro was expanded, for one written in a macro) lies in a source
// file: the file being compiled or a .cpp a unity build's batch includes, not a header.
bool in_source_file(const SourceManager& sources, SourceLocation loc) {
  const SourceLocation at = sources.getExpansionLoc(loc);
  return sources.isInMainFile(at) || sources.getFilename(at).endswith(".cpp");
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string quoted(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) out.push_back("\"" + name + "\"");
  return join(out);
}

const std::vector<std::string> kSequenced = {"<<", ">>",  "=",   "+=", "-=", "*=", "/=", "%=", "&=",  "|=",
                                             "^=", "<<=", ">>=", "[]", "&&", "||", ",",  "->", "->*", "()"};
const std::vector<std::string> kAccessors = {
    "begin", "end",       "rbegin",   "rend",      "cbegin",      "cend",        "data",        "front",
    "back",  "at",        "find",     "get",       "lower_bound", "upper_bound", "equal_range", "value",
    "error", "as_string", "as_array", "as_object", "operator*",   "operator->",  "operator[]"};
constexpr int kMaxArguments = 6;

std::string changing_method() {
  return "cxxMethodDecl(unless(isConst()), unless(hasAnyName(" + quoted(kAccessors) + ")))";
}

// The first operand binds each candidate as "v"; the second is checked against each binding.
std::string variable(bool first) { return first ? "varDecl().bind(\"v\")" : "varDecl(equalsBoundNode(\"v\"))"; }
std::string field(bool first) { return first ? "fieldDecl().bind(\"v\")" : "fieldDecl(equalsBoundNode(\"v\"))"; }

std::string names(bool first) {
  return "anyOf(declRefExpr(to(" + variable(first) + ")), memberExpr(hasObjectExpression(cxxThisExpr()), member(" +
         field(first) + ")))";
}

std::string changes(bool first) {
  const std::string reference = "parmVarDecl(hasType(lValueReferenceType(pointee(unless(isConstQualified())))))";
  // Templates are left out here: their `T&&` parameters take lvalues as references without
  // changing them (fmt::format).
  return "anyOf(cxxMemberCallExpr(callee(" + changing_method() + "), on(" + names(first) +
         ")), callExpr(callee(functionDecl(unless(isTemplateInstantiation()))), forEachArgumentWithParam(" +
         names(first) + ", " + reference + ")))";
}

std::string moves(bool first) {
  return "callExpr(callee(functionDecl(hasName(\"::std::move\"))), hasArgument(0, declRefExpr(to(" + variable(first) +
         "))))";
}

std::string this_call() { return "cxxMemberCallExpr(callee(" + changing_method() + "), on(cxxThisExpr()))"; }

struct Kind {
  std::string first;
  std::string second;
};

// Each kind with its mirror, so that a pair of operands is tried in one order.
std::vector<Kind> kinds() {
  return {{this_call(), this_call()},
          {changes(true), names(false)},
          {names(true), changes(false)},
          {moves(true), names(false)},
          {names(true), moves(false)}};
}

std::string root_matcher() {
  std::vector<std::string> roots;
  const std::string sequenced = quoted(kSequenced);
  for (size_t k = 0; k < kinds().size(); ++k) {
    const std::string l = "L" + std::to_string(k);
    const std::string r = "R" + std::to_string(k);
    roots.push_back("binaryOperator(unless(hasAnyOperatorName(" + sequenced + ")), hasLHS(" + l + "), hasRHS(" + r +
                    "))");
    roots.push_back("binaryOperator(unless(hasAnyOperatorName(" + sequenced + ")), hasLHS(" + r + "), hasRHS(" + l +
                    "))");
    for (int i = 0; i < 2; ++i) {
      roots.push_back("cxxOperatorCallExpr(unless(hasAnyOverloadedOperatorName(" + sequenced + ")), hasArgument(" +
                      std::to_string(i) + ", " + l + "), hasArgument(" + std::to_string(1 - i) + ", " + r + "))");
    }
    for (int i = 0; i < kMaxArguments; ++i) {
      for (int j = 0; j < kMaxArguments; ++j) {
        if (i == j) continue;
        const std::string args =
            "hasArgument(" + std::to_string(i) + ", " + l + "), hasArgument(" + std::to_string(j) + ", " + r + ")";
        roots.push_back("callExpr(unless(cxxOperatorCallExpr()), " + args + ")");
        roots.push_back("cxxConstructExpr(unless(isListInitialization()), " + args + ")");
      }
    }
  }
  return "expr(anyOf(" + join(roots) + ")).bind(\"root\")";
}

class Reporter : public MatchFinder::MatchCallback {
 public:
  explicit Reporter(DiagnosticsEngine& diagnostics)
      : diagnostics_(diagnostics),
        id_(diagnostics.getCustomDiagID(DiagnosticsEngine::Error,
                                        "the result depends on the order in which these operands are evaluated, "
                                        "which differs between compilers; write them as statements in order")),
        note_(diagnostics.getCustomDiagID(DiagnosticsEngine::Note, "this operand acts on the same object")) {}

  void run(const MatchFinder::MatchResult& result) override {
    const auto* root = result.Nodes.getNodeAs<Expr>("root");
    const auto* a = result.Nodes.getNodeAs<Expr>("a");
    const auto* b = result.Nodes.getNodeAs<Expr>("b");
    if (!root || !a || !b || a == b) return;
    if (!in_source_file(*result.SourceManager, root->getBeginLoc())) return;
    if (inside_lambda(*result.Context, a, root) || inside_lambda(*result.Context, b, root)) return;
    if (bound_to_reference(a, root) || bound_to_reference(b, root)) return;
    const SourceLocation at = root->getBeginLoc();
    if (!reported_.insert(at.getRawEncoding()).second) return;
    diagnostics_.Report(at, id_) << root->getSourceRange();
    diagnostics_.Report(a->getBeginLoc(), note_) << a->getSourceRange();
    diagnostics_.Report(b->getBeginLoc(), note_) << b->getSourceRange();
  }

  // Whether `node` is itself an argument of the call `root` taken by reference: binding a
  // reference reads nothing, the callee acts on the object only once every argument is ready.
  static bool bound_to_reference(const Expr* node, const Expr* root) {
    const FunctionDecl* callee = nullptr;
    llvm::ArrayRef<const Expr*> args;
    if (const auto* call = dyn_cast<CallExpr>(root); call && !isa<CXXOperatorCallExpr>(call)) {
      callee = call->getDirectCallee();
      args = llvm::ArrayRef(call->getArgs(), call->getNumArgs());
    } else if (const auto* construct = dyn_cast<CXXConstructExpr>(root)) {
      callee = construct->getConstructor();
      args = llvm::ArrayRef(construct->getArgs(), construct->getNumArgs());
    }
    if (callee == nullptr) return false;
    for (size_t i = 0; i < args.size() && i < callee->getNumParams(); ++i) {
      if (args[i]->IgnoreParenImpCasts() == node->IgnoreParenImpCasts())
        return callee->getParamDecl(i)->getType()->isReferenceType();
    }
    return false;
  }

  // Whether `node` lies in the body of a lambda written inside `root`: above it, before
  // `root`, a lambda, or the call operator of a lambda's class (the way up from a generic
  // lambda's instantiated body).
  static bool inside_lambda(ASTContext& context, const Expr* node, const Expr* root) {
    DynTypedNode at = DynTypedNode::create(*node);
    for (int depth = 0; depth < 256; ++depth) {
      const auto parents = context.getParents(at);
      if (parents.empty()) return false;
      for (const DynTypedNode& parent : parents) {
        if (parent.get<Expr>() == root) return false;
      }
      for (const DynTypedNode& parent : parents) {
        if (parent.get<LambdaExpr>() != nullptr) return true;
        if (const auto* method = parent.get<CXXMethodDecl>(); method != nullptr && method->getParent()->isLambda())
          return true;
      }
      at = parents[0];
    }
    return false;
  }

 private:
  DiagnosticsEngine& diagnostics_;
  unsigned id_;
  unsigned note_;
  llvm::DenseSet<unsigned> reported_;
};

class Consumer : public ASTConsumer {
 public:
  Consumer(CompilerInstance& compiler, std::optional<internal::DynTypedMatcher> matcher)
      : sources_(compiler.getSourceManager()), reporter_(compiler.getDiagnostics()) {
    if (matcher) finder_.addDynamicMatcher(*matcher, &reporter_);
  }

  // Only the declarations written in source files are searched: the headers' (the standard
  // library's, GoogleTest's) would cost a traversal of most of the AST for nothing, every
  // expression of theirs being set aside by in_source_file.
  bool HandleTopLevelDecl(DeclGroupRef group) override {
    for (Decl* decl : group) {
      if (in_source_file(sources_, decl->getBeginLoc())) scope_.push_back(decl);
    }
    return true;
  }

  void HandleTranslationUnit(ASTContext& context) override {
    context.setTraversalScope(scope_);
    finder_.matchAST(context);
  }

 private:
  SourceManager& sources_;
  std::vector<Decl*> scope_;
  Reporter reporter_;
  MatchFinder finder_;
};

class Action : public PluginASTAction {
 protected:
  std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance& compiler, llvm::StringRef) override {
    dynamic::Parser::NamedValueMap named;
    dynamic::Diagnostics error;
    auto fail = [&](const std::string& what) {
      DiagnosticsEngine& diagnostics = compiler.getDiagnostics();
      diagnostics.Report(
          diagnostics.getCustomDiagID(DiagnosticsEngine::Error, "evaluation-order plugin: bad matcher %0: %1"))
          << what << error.toStringFull();
      return std::make_unique<Consumer>(compiler, std::nullopt);
    };
    const std::vector<Kind> all = kinds();
    for (size_t k = 0; k < all.size(); ++k) {
      // Every candidate of both sides, so that one reached through a lambda's body (not run
      // where the lambda is written) can be set aside without hiding another.
      const std::string sides[2] = {
          "eachOf(expr(" + all[k].first + ").bind(\"a\"), forEachDescendant(expr(" + all[k].first + ").bind(\"a\")))",
          "eachOf(expr(" + all[k].second + ").bind(\"b\"), forEachDescendant(expr(" + all[k].second +
              ").bind(\"b\")))"};
      const char* prefix[2] = {"L", "R"};
      for (int s = 0; s < 2; ++s) {
        dynamic::VariantValue value;
        llvm::StringRef code(sides[s]);
        if (!dynamic::Parser::parseExpression(code, nullptr, &named, &value, &error) || !value.isMatcher())
          return fail(prefix[s] + std::to_string(k));
        named[prefix[s] + std::to_string(k)] = value;
      }
    }
    const std::string root = root_matcher();
    llvm::StringRef code(root);
    auto matcher = dynamic::Parser::parseMatcherExpression(code, nullptr, &named, &error);
    if (!matcher) return fail("root");
    return std::make_unique<Consumer>(compiler, matcher);
  }

  bool ParseArgs(const CompilerInstance&, const std::vector<std::string>&) override { return true; }
  ActionType getActionType() override { return AddAfterMainAction; }
};

}  // namespace

static FrontendPluginRegistry::Add<Action> registration(
    "ostrel-evaluation-order", "reports operands whose order of evaluation decides the result");
