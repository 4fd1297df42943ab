// Pattern matching for names: POSIX extended regular expressions and globs,
// both compiled once per pattern into one small automaton program and run
// as a set of states over the text (no backtracking). A match takes time
// linear in the text and in the program, whose size is bounded: a pattern
// that needs more is refused as one that cannot be compiled. The answer is
// whether the whole value matches, so no submatch is tracked.
#include <atomic>
#include <bitset>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "evx_internal.hpp"

namespace evx {
namespace {

// Instructions of one program; nested groups, and the repetition bound.
constexpr size_t kMaxProgram = 4096;
// Hides evx::kMaxDepth (32) from evx_internal.hpp inside this unnamed namespace. It bounds the
// parser's recursion through groups.
constexpr int kMaxDepth = 64;
constexpr int kMaxRepeat = 255;  // RE_DUP_MAX
// In bytes, for one pair's value; compile() refuses a longer one before parsing it.
constexpr size_t kMaxPatternLength = 2048;

using CharSet = std::bitset<256>;

// A default node is an empty sequence, which matches the empty text. The parser relies on that for
// "()" and for the right side of "a|".
struct Node {
  enum Kind { kSet, kBegin, kEnd, kConcat, kAlternation, kRepeat } kind = kConcat;
  size_t set = 0;              // kSet: index into the program's sets
  int min = 0, max = 0;        // kRepeat; max -1: no bound
  std::vector<Node> children;  // kConcat, kAlternation; kRepeat: one
};

// Only kChar consumes a byte of text; kMatch marks acceptance, and the others are followed at once
// without moving in the text. Targets are absolute indexes into Program::code.
struct Instruction {
  enum Op { kChar, kBegin, kEnd, kSplit, kJump, kMatch } op;
  size_t x = 0, y = 0;  // kChar: set; kSplit: both targets; kJump: x
};

// Instructions refer to sets by index, so the copies made for a repetition share one: `[a-z]{3}`
// has three kChar instructions and a single set.
struct Program {
  std::vector<CharSet> sets;
  std::vector<Instruction> code;
};

// Thrown from any depth of parsing or emitting. compile() turns it into -1; glob_node catches it
// for a bracket that does not parse.
struct Refused {};  // the pattern cannot be compiled

size_t add_set(Program &program, const CharSet &set) {
  program.sets.push_back(set);
  return program.sets.size() - 1;
}

Node set_node(Program &program, const CharSet &set) {
  Node node;
  node.kind = Node::kSet;
  node.set = add_set(program, set);
  return node;
}

CharSet one(unsigned char c) {
  CharSet set;
  set.set(c);
  return set;
}

// `c` must be in 0..255, the range the <cctype> functions accept here. Those functions follow the
// C locale in force when the pattern is compiled. An unknown class name refuses the expression.
bool in_class(const std::string &name, int c) {
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  throw Refused{};
}

// A bracket expression from just past its '['; `p` ends past its ']'.
// Globs negate with '!' as well and escape with '\'.
CharSet bracket(const char *&p, bool glob) {
  CharSet set;
  bool negate = false;
  if (*p == '^' || (glob && *p == '!')) {
    negate = true;
    ++p;
  }
  // A ']' in first place is a member and does not close the set: `[]a]` holds ']' and 'a'.
  for (bool first = true; first || *p != ']'; first = false) {
    if (*p == '\0') throw Refused{};  // no closing ']'
    int low;
    if (p[0] == '[' && p[1] == ':') {
      const char *end = std::strstr(p + 2, ":]");
      if (end == nullptr) throw Refused{};
      const std::string name(p + 2, end);
      for (int c = 0; c < 256; ++c)
        if (in_class(name, c)) set.set(static_cast<size_t>(c));
      p = end + 2;
      continue;
    }
    if (p[0] == '[' && (p[1] == '.' || p[1] == '=')) {  // one character
      // Tested from left to right, so a text that ends early stops the test before anything past
      // its terminator is read.
      if (p[2] == '\0' || p[3] != p[1] || p[4] != ']') throw Refused{};
      low = static_cast<unsigned char>(p[2]);
      p += 5;
    } else {
      // In a regular expression a backslash inside brackets is an ordinary member; only globs
      // treat it as an escape.
      if (glob && *p == '\\' && p[1] != '\0') ++p;
      low = static_cast<unsigned char>(*p++);
    }
    int high = low;
    // A '-' just before the closing ']' is a member itself: `[a-]` holds 'a' and '-', while
    // `[a-c]` holds 'a', 'b' and 'c'.
    if (p[0] == '-' && p[1] != ']' && p[1] != '\0') {
      ++p;
      if (glob && *p == '\\' && p[1] != '\0') ++p;
      high = static_cast<unsigned char>(*p++);
      if (high < low) throw Refused{};  // an empty range
    }
    // The counter is an int so that it can pass 255 and end the loop when the range reaches the
    // last byte value.
    for (int c = low; c <= high; ++c) set.set(static_cast<size_t>(c));
  }
  ++p;
  return negate ? ~set : set;
}

// Recursive descent over a POSIX extended expression. A ')' that closes no
// '(' is an ordinary character, as POSIX has it.
class Parser {
 public:
  Parser(const char *text, Program &program) : p_(text), program_(program) {}

  Node parse() {
    Node node = alternation();
    if (*p_ != '\0') throw Refused{};
    return node;
  }

 private:
  // A single alternative is returned as it is, without a node around it.
  Node alternation() {
    Node alternatives;
    alternatives.kind = Node::kAlternation;
    alternatives.children.push_back(concatenation());
    while (*p_ == '|') {
      ++p_;
      alternatives.children.push_back(concatenation());
    }
    return alternatives.children.size() == 1 ? std::move(alternatives.children[0])
                                             : std::move(alternatives);
  }

  // Stops without consuming '|' or a group's ')', which the callers handle. May return an empty
  // sequence.
  Node concatenation() {
    Node sequence;
    while (*p_ != '\0' && *p_ != '|' && !(*p_ == ')' && depth_ > 0))
      sequence.children.push_back(repetition());
    return sequence;
  }

  // Loops because repetitions can be stacked: in `a+?` the '?' wraps the node built for `a+`. A
  // '{' not followed by a digit is no repetition and is read as an ordinary character by the next
  // atom().
  Node repetition() {
    Node atom = this->atom();
    for (;;) {
      int min, max;
      if (*p_ == '*') {
        min = 0, max = -1;
      } else if (*p_ == '+') {
        min = 1, max = -1;
      } else if (*p_ == '?') {
        min = 0, max = 1;
      } else if (*p_ == '{' && std::isdigit(static_cast<unsigned char>(p_[1])) != 0) {
        ++p_;
        // `{2}` gives 2 and 2, `{2,}` gives 2 and -1, `{2,5}` gives 2 and 5; `{5,2}` is refused
        // below.
        min = max = number();
        if (*p_ == ',') {
          ++p_;
          max = *p_ == '}' ? -1 : number();
        }
        if (*p_ != '}' || (max != -1 && max < min)) throw Refused{};
      } else {
        return atom;
      }
      ++p_;
      Node repeat;
      repeat.kind = Node::kRepeat;
      repeat.min = min;
      repeat.max = max;
      repeat.children.push_back(std::move(atom));
      atom = std::move(repeat);
    }
  }

  int number() {
    int n = 0;
    if (std::isdigit(static_cast<unsigned char>(*p_)) == 0) throw Refused{};
    while (std::isdigit(static_cast<unsigned char>(*p_)) != 0) {
      n = n * 10 + (*p_++ - '0');
      // Checked after each digit, so n cannot overflow however long the number is: "2560" is
      // refused at its '6'.
      if (n > kMaxRepeat) throw Refused{};
    }
    return n;
  }

  // Must not be called at the end of the text, as it consumes a character before looking at it;
  // concatenation() checks that beforehand.
  Node atom() {
    const char c = *p_++;
    switch (c) {
      case '(': {
        if (++depth_ > kMaxDepth) throw Refused{};
        Node inner = alternation();
        if (*p_ != ')') throw Refused{};  // unmatched '('
        ++p_;
        --depth_;
        return inner;
      }
      case '.':
        // Any byte, newline included. Matching works on bytes, so a character encoded in several
        // bytes needs as many dots.
        return set_node(program_, ~CharSet());
      case '^':
      case '$': {
        Node anchor;
        anchor.kind = c == '^' ? Node::kBegin : Node::kEnd;
        return anchor;
      }
      case '[':
        return set_node(program_, bracket(p_, false));
      case '\\':
        // A back-reference cannot be matched in linear time: refused.
        if (*p_ == '\0' || (*p_ >= '1' && *p_ <= '9')) throw Refused{};
        // Any other escaped character stands for itself, letters included: `\d` matches 'd', not a
        // digit.
        return set_node(program_, one(static_cast<unsigned char>(*p_++)));
      case '*':
      case '+':
      case '?':
        // Reached at the start of the expression or right after '(' or '|'.
        throw Refused{};  // repeats nothing
      default:
        return set_node(program_, one(static_cast<unsigned char>(c)));
    }
  }

  const char *p_;
  Program &program_;
  int depth_ = 0;
};

// A glob: '*' any text, '?' any character, [...] a set, '\' takes the next
// character as it is; a '[' without its ']' is itself.
Node glob_node(const char *p, Program &program) {
  Node sequence;
  while (*p != '\0') {
    const char c = *p++;
    if (c == '*') {
      Node any;
      any.kind = Node::kRepeat;
      any.min = 0;
      any.max = -1;
      any.children.push_back(set_node(program, ~CharSet()));
      sequence.children.push_back(std::move(any));
    } else if (c == '?') {
      sequence.children.push_back(set_node(program, ~CharSet()));
    } else if (c == '[') {
      // bracket() advances a copy, so on failure `p` still stands just past the '[' and the rest
      // is read as ordinary glob text: "[ab" matches exactly "[ab". An unknown class or a reversed
      // range ends up here too.
      const char *q = p;
      try {
        sequence.children.push_back(set_node(program, bracket(q, true)));
        p = q;
      } catch (const Refused &) {
        sequence.children.push_back(set_node(program, one('[')));
      }
    } else {
      // A backslash at the very end has nothing to escape and stands for itself.
      const char literal = c == '\\' && *p != '\0' ? *p++ : c;
      sequence.children.push_back(set_node(program, one(static_cast<unsigned char>(literal))));
    }
  }
  return sequence;
}

// Appends to the program it was given, which must outlive it. Forward targets are filled in once
// the code they skip has been emitted.
class Compiler {
 public:
  explicit Compiler(Program &program) : code_(program.code) {}

  void emit(const Node &node) {
    switch (node.kind) {
      case Node::kSet:
        add({Instruction::kChar, node.set, 0});
        break;
      case Node::kBegin:
        add({Instruction::kBegin, 0, 0});
        break;
      case Node::kEnd:
        add({Instruction::kEnd, 0, 0});
        break;
      case Node::kConcat:
        for (const auto &child : node.children) emit(child);
        break;
      case Node::kAlternation: {
        // `a|b` becomes 0: split 1, 3; 1: a; 2: jump 4; 3: b. The last alternative needs no split,
        // and the jumps of the others lead past it.
        std::vector<size_t> jumps;
        for (size_t k = 0; k + 1 < node.children.size(); ++k) {
          const size_t split = add({Instruction::kSplit, code_.size() + 1, 0});
          emit(node.children[k]);
          jumps.push_back(add({Instruction::kJump, 0, 0}));
          code_[split].y = code_.size();
        }
        emit(node.children.back());
        for (size_t jump : jumps) code_[jump].x = code_.size();
        break;
      }
      case Node::kRepeat: {
        const Node &body = node.children[0];
        // The required copies come first. `a{2,4}` becomes a, a, split 3, 6, a, split 5, 6, a:
        // from either split the remaining optional copies can be skipped. `a{0}` emits nothing.
        for (int k = 0; k < node.min; ++k) emit(body);
        if (node.max == -1) {
          // `a*` becomes 0: split 1, 3; 1: a; 2: jump 0, with 3 as the way out.
          const size_t split = add({Instruction::kSplit, code_.size() + 1, 0});
          emit(body);
          add({Instruction::kJump, split, 0});
          code_[split].y = code_.size();
        } else {
          std::vector<size_t> splits;
          for (int k = node.min; k < node.max; ++k) {
            splits.push_back(add({Instruction::kSplit, code_.size() + 1, 0}));
            emit(body);
          }
          for (size_t split : splits) code_[split].y = code_.size();
        }
        break;
      }
    }
  }

  size_t add(const Instruction &instruction) {
    // Expanded repetitions are what reaches this bound: `(a{255}){16}` needs 4080 instructions and
    // fits, `(a{255}){17}` needs 4335 and is refused.
    if (code_.size() >= kMaxProgram) throw Refused{};  // too large to run in bounds
    code_.push_back(instruction);
    return code_.size() - 1;
  }

 private:
  std::vector<Instruction> &code_;
};

// Runs the program over the whole text: the states reached after each
// character, each state at most once per step.
bool full_match(const Program &program, const char *text) {
  const auto &code = program.code;
  const size_t length = std::strlen(text);
  std::vector<size_t> current, next, stack;
  // Holds the text position at which an instruction was last visited. SIZE_MAX stands for not yet,
  // as positions go no higher than `length`.
  std::vector<size_t> seen(code.size(), SIZE_MAX);
  // Follows jumps, splits and fulfilled anchors from `start` and collects the kChar and kMatch
  // instructions found. `at` is the number of bytes consumed so far.
  auto reach = [&](std::vector<size_t> &states, size_t start, size_t at) {
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t pc = stack.back();
      stack.pop_back();
      // Keeps a state from being listed twice and ends loops that consume nothing, such as the one
      // in `(a*)*`.
      if (seen[pc] == at) continue;
      seen[pc] = at;
      const Instruction &in = code[pc];
      switch (in.op) {
        case Instruction::kJump:
          stack.push_back(in.x);
          break;
        case Instruction::kSplit:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Instruction::kBegin:
          if (at == 0) stack.push_back(pc + 1);
          break;
        case Instruction::kEnd:
          if (at == length) stack.push_back(pc + 1);
          break;
        case Instruction::kChar:
        case Instruction::kMatch:
          states.push_back(pc);
          break;
      }
    }
  };
  reach(current, 0, 0);
  for (size_t at = 0; at < length && !current.empty(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    next.clear();
    // A kMatch state has no successor, so a match of a mere prefix is dropped: `ab` accepts after
    // two bytes of "abc", and 'c' then leaves no state.
    for (size_t pc : current)
      if (code[pc].op == Instruction::kChar && program.sets[code[pc].x].test(c))
        reach(next, pc + 1, at + 1);
    current.swap(next);
  }
  // Looked at only once the loop is over; if the states ran out early, `current` is empty and the
  // answer is false.
  for (size_t pc : current)
    if (code[pc].op == Instruction::kMatch) return true;
  return false;
}

// Program i belongs to pair i of the pattern; keys are not compiled.
struct Compiled {
  std::vector<Program> pairs;
};

// Compiles every pair or none: one refused value makes the whole pattern -1, and exhaustion gives
// -2. On success the caller owns the result and the status is 0.
Compiled *compile(const evx_name *pattern, int *status) {
  try {
    auto compiled = std::make_unique<Compiled>();
    for (int i = 0; i < pattern->npairs; i++) {
      if (std::strlen(pattern->values[i]) > kMaxPatternLength) throw Refused{};
      Program program;
      const Node root = pattern->scheme == NS_REGEX ? Parser(pattern->values[i], program).parse()
                                                    : glob_node(pattern->values[i], program);
      Compiler compiler(program);
      compiler.emit(root);
      // Must come last: splits and jumps that leave the final construct point at this index.
      compiler.add({Instruction::kMatch, 0, 0});
      compiled->pairs.push_back(std::move(program));
    }
    *status = 0;
    return compiled.release();
  } catch (const Refused &) {
    *status = -1;
  } catch (const std::bad_alloc &) {
    *status = -2;
  }
  return nullptr;
}

// Fills the name's `compiled` slot on first use, also when threads race for it. The acquire load
// pairs with the exchange below, so a thread that sees the pointer sees the finished programs.
const Compiled *compiled_of(const evx_name *pattern, int *status) {
  auto slot = std::atomic_ref<void *>(const_cast<evx_name *>(pattern)->compiled);
  if (void *known = slot.load(std::memory_order_acquire)) {
    *status = 0;
    return static_cast<const Compiled *>(known);
  }
  Compiled *fresh = compile(pattern, status);
  // A failure is not stored, so the next call compiles again; after exhaustion that attempt may
  // succeed.
  if (fresh == nullptr) return nullptr;
  void *expected = nullptr;
  // When the exchange fails, `expected` receives the pointer already stored, and that one is used.
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;  // another thread was first
    return static_cast<const Compiled *>(expected);
  }
  return fresh;
}

}  // namespace

int pattern_compile(const evx_name *pattern) {
  int status = 0;
  compiled_of(pattern, &status);
  return status;
}

// `pair` must be an index below the pattern's npairs; it is not checked. Memory can also run out
// while matching, which gives -2 as it does when compiling.
int pattern_match(const evx_name *pattern, int pair, const char *value) {
  int status = 0;
  const Compiled *compiled = compiled_of(pattern, &status);
  if (compiled == nullptr) return status;
  try {
    return full_match(compiled->pairs[static_cast<size_t>(pair)], value) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return -2;
  }
}

// Called with the last reference gone, so no other thread uses the slot. A plain name or a pattern
// never matched has null there, which delete ignores.
void pattern_release(evx_name *pattern) {
  delete static_cast<Compiled *>(std::atomic_ref<void *>(pattern->compiled).load());
  pattern->compiled = nullptr;
}

}  // namespace evx
