"""The faults mutate.py makes from the driver's source itself: one per
constant, and a seeded sample of operator faults drawn from every one the
source offers, in proportion to each folder's lines of code. Nothing here
builds or runs; `mutate.py --show-sample` prints the draw."""

import bisect
import hashlib
import os
import re

# The driver folders are the ones the top CMakeLists.txt declares as layers
# (hsti_layer), so a folder split or added is covered without a word here.
LAYER_LINE = re.compile(r"^hsti_layer\((\w+)[ )]", re.M)
# Linked only into the production image: no host test can see a fault there.
HOST_UNBUILT = ("processor_real.cpp",)


def driver_dirs(root):
    """The declared driver folders, in name order."""
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        return sorted(LAYER_LINE.findall(f.read()))


INT_CONSTANT = re.compile(
    r"constexpr\s+(?:const\s+)?[\w:]+\s+(\w+)\s*=\s*(0x[0-9A-Fa-f']+|[0-9][0-9']*)([uUlL]*)\s*;")
# A row of a code table: PORT_STOP(0x00090869, kStopS3SaveMmioCfgDisabled, ...).
TABLE_CONSTANT = re.compile(r"\b[A-Z_]+\(\s*(0x[0-9A-Fa-f]+|[0-9]+)\s*,\s*(k\w+)\s*,[^\n]*\)")
GUID_CONSTANT = re.compile(
    r"constexpr\s+EFI_GUID\s+(\w+)\s*=\s*\{\s*(0x[0-9A-Fa-f]+)([^;]*?)(0x[0-9A-Fa-f]{1,2})\s*\}\s*\}\s*;")


def driver_files(root, endings=(".h", ".cpp")):
    """The driver's sources that the host build compiles, as paths in the tree."""
    files = []
    for folder in driver_dirs(root):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith(endings) and name not in HOST_UNBUILT:
                files.append(f"{folder}/{name}")
    return files


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return f.read()


def changed_literal(text):
    """The literal with its lowest bit flipped, written the same way."""
    digits = text.replace("'", "")
    if digits.lower().startswith("0x"):
        value = int(digits, 16) ^ 1
        return f"0x{value:0{len(digits) - 2}X}"
    return str(int(digits) ^ 1)


def constant_faults(root):
    """One fault per integer constant and per row of a code table (.def),
    two per GUID, in the driver folders."""
    faults = []
    for rel in driver_files(root, (".def",)):
        for m in TABLE_CONSTANT.finditer(read(root, rel)):
            whole = m.group(0)
            replace = whole[:m.start(1) - m.start(0)] + changed_literal(m.group(1)) + \
                whole[m.end(1) - m.start(0):]
            faults.append({"id": f"const:{rel}:{m.group(2)}", "file": rel, "find": whole,
                           "replace": replace, "origin": "constant"})
    for rel in driver_files(root):
        text = read(root, rel)
        for m in INT_CONSTANT.finditer(text):
            whole = m.group(0)
            replace = whole[:m.start(2) - m.start(0)] + changed_literal(m.group(2)) + \
                whole[m.end(2) - m.start(0):]
            faults.append({"id": f"const:{rel}:{m.group(1)}", "file": rel, "find": whole,
                           "replace": replace, "origin": "constant"})
        for m in GUID_CONSTANT.finditer(text):
            whole = m.group(0)
            for part, group in (("first", 2), ("last", 4)):
                at, end = m.start(group) - m.start(0), m.end(group) - m.start(0)
                faults.append({"id": f"guid:{rel}:{m.group(1)}:{part}", "file": rel, "find": whole,
                               "replace": whole[:at] + changed_literal(m.group(group)) + whole[end:],
                               "origin": "constant"})
    # A name defined twice in one file (one definition per build path, say)
    # gives its second definition the id NAME#2, and so on.
    seen = {}
    for fault in faults:
        n = seen.get(fault["id"], 0) + 1
        seen[fault["id"]] = n
        if n > 1:
            fault["id"] += f"#{n}"
    return faults


# --- Operator faults ------------------------------------------------------------

def masked(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked (same length, newlines kept), so that only code is matched."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            i += 1
            continue
        if at_line_start and c == "#":
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        at_line_start = False
        if c == "\n":
            at_line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for k in range(i, end):
                if text[k] != "\n":
                    out[k] = " "
            i = end
        elif c in "\"'":
            k = i + 1
            while k < n and text[k] != c and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            for j in range(i + 1, min(k, n)):
                out[j] = " "
            i = k + 1
        else:
            i += 1
    return "".join(out)


# A binary operator between spaces (how clang-format writes them; template
# brackets, pointer and reference declarators have no space on one side).
OPERATOR = re.compile(
    r"(?<=\s)(<<=|>>=|<<|>>|<=|>=|==|!=|&&|\|\||\+=|-=|\|=|&=|\^=|<|>|\+|-|\*|/|&|\||\^)(?=\s|$)")
SWAP = {
    "<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "==",
    "&&": "||", "||": "&&",
    "+": "-", "-": "+", "*": "/", "/": "*", "<<": ">>", ">>": "<<", "&": "|", "|": "&", "^": "|",
    "+=": "-=", "-=": "+=", "|=": "&=", "&=": "|=", "^=": "|=", "<<=": ">>=", ">>=": "<<=",
}
KIND = {"<": "cmp", "<=": "cmp", ">": "cmp", ">=": "cmp", "==": "cmp", "!=": "cmp",
        "&&": "logic", "||": "logic"}
NEGATION = re.compile(r"(?<=[(\s])!(?!=)")
SKIP_LINE = re.compile(r"\bstatic_assert\b|\btemplate\s*<|^\s*(inline\s+)?(static\s+)?constexpr\b[^(]*=")
CALL_STATEMENT = re.compile(r"^(\(void\)\s*)?[A-Za-z_][\w:.\[\]]*(->[\w.\[\]]+)*\s*\(")
NOT_A_CALL = re.compile(r"^(return|if|while|for|switch|sizeof|static_assert|case|delete|new)\b")
SPECIFIERS = re.compile(r"\[\[[^\]]*\]\]|\b(static|inline|constexpr|extern|EFIAPI|virtual|friend)\b")


# Operator pairs the compiler warns about when they meet without parentheses
# (-Wparentheses, an error here): a swap that makes such a pair gives a
# fault nobody could commit, so it is not offered.
WARNED_MIXES = ({"&&", "||"}, {"&", "|"}, {"&", "^"}, {"^", "|"}, {"<<", "+"}, {"<<", "-"},
                {">>", "+"}, {">>", "-"})


def group_operators(code, at):
    """The binary operators of the innermost parenthesised group (or
    statement) around offset `at` of the masked code, outside nested groups:
    a list of (offset, operator)."""
    depth, start = 0, at
    while start > 0:
        c = code[start - 1]
        if c == ")":
            depth += 1
        elif c == "(":
            if depth == 0:
                break
            depth -= 1
        elif c in ";{}" and depth == 0:
            break
        start -= 1
    depth, end = 0, at
    while end < len(code):
        c = code[end]
        if c == "(":
            depth += 1
        elif c == ")":
            if depth == 0:
                break
            depth -= 1
        elif c in ";{}" and depth == 0:
            break
        end += 1
    found = []
    span = code[start:end]
    for m in OPERATOR.finditer(span):
        before = span[:m.start()]
        if before.count("(") == before.count(")"):
            found.append((start + m.start(), m.group(1)))
    return found


def provokes_warning(code, at, new_op):
    ops = {new_op if where == at else op for where, op in group_operators(code, at)}
    return any(mix <= ops for mix in WARNED_MIXES)


def line_starts(text):
    starts = [0]
    for i, c in enumerate(text):
        if c == "\n":
            starts.append(i + 1)
    return starts


class Blocks:
    """Brace blocks of a masked file: for every line, the innermost function
    whose body encloses its start (None outside one or inside a lambda), and
    that function's return type."""

    def __init__(self, code):
        self.function_at = {}
        stack = []  # entries: (kind, return type)
        header_from = 0
        line = 0
        for i, c in enumerate(code):
            if c == "\n":
                line += 1
                self.function_at.setdefault(line, self.current(stack))
                continue
            if c in ";":
                if not any(k == "paren" for k, _ in stack):
                    header_from = i + 1
            elif c == "(":
                stack.append(("paren", None))
            elif c == ")":
                if stack and stack[-1][0] == "paren":
                    stack.pop()
            elif c == "{":
                header = code[header_from:i].strip()
                stack.append(self.kind_of(header, stack))
                header_from = i + 1
            elif c == "}":
                while stack and stack[-1][0] == "paren":
                    stack.pop()
                if stack:
                    stack.pop()
                header_from = i + 1
        self.lines = line + 1

    @staticmethod
    def current(stack):
        for kind, returns in reversed(stack):
            if kind == "lambda":
                return None
            if kind == "function":
                return returns
        return None

    @staticmethod
    def kind_of(header, stack):
        inside = [k for k, _ in stack if k not in ("namespace", "paren")]
        if re.match(r'(namespace\b|extern\s*"\s*"\s*$)', header):
            return ("namespace", None)
        if re.search(r"\]\s*(\([^)]*\))?\s*(->\s*[\w:*&<> ]+)?$", header) and "(" in header:
            return ("lambda", None)
        if not inside or inside[-1] == "data":
            if re.match(r"(struct|class|union|enum)\b", header) or "=" in header.split("(")[0] \
                    or "(" not in header:
                return ("data", None)
            m = re.search(r"(\w+)\s*\(", header)
            if m is None or m.group(1) in ("operator",):
                return ("data", None)
            returns = SPECIFIERS.sub(" ", re.sub(r'"[^"]*"', " ", header[:m.start()])).strip()
            returns = re.sub(r"^template\s*<.*?>\s*", "", returns).strip()
            return ("function", returns)
        if stack and stack[-1][0] == "paren":
            return ("lambda", None)  # a braced initializer or lambda inside a call
        return ("block", None)


# A literal standing alone as an item of a list: after "{" or "," and
# before "," or "}" (an initializer's field, a table's cell); the list may
# run over several lines.
FIELD_LITERAL = re.compile(r"(?<=[{,])(\s*)(true|false|0x[0-9A-Fa-f']+[uUlL]*|[0-9][0-9']*[uUlL]*)\s*(?=[,}])")


def initializer_literals(code):
    """(offset, literal) of each literal of the masked code that is an item
    of a braced list of at least two items ({0} alone is a zero fill, and a
    call's arguments are no record)."""
    out = []
    for m in FIELD_LITERAL.finditer(code):
        depth, at = 0, m.start()
        while at > 0:
            at -= 1
            c = code[at]
            if c in ")]}":
                depth += 1
            elif c in "([{":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                at = -1
                break
        if at < 0 or code[at] != "{":
            continue
        # A template's arguments inside a brace block are no field.
        item = code[at + 1:m.start()]
        if item.count("<") > item.count(">"):
            continue
        if code[at + 1:m.start(2)].strip() == "" and code[m.end(2):].lstrip().startswith("}"):
            continue
        out.append((m.start(2), m.group(2)))
    return out


def changed_field(text):
    """A field's literal changed: true and false swapped, a number's lowest
    bit flipped (its suffix kept)."""
    if text in ("true", "false"):
        return "false" if text == "true" else "true"
    m = re.match(r"(0x[0-9A-Fa-f']+|[0-9][0-9']*)([uUlL]*)$", text)
    return changed_literal(m.group(1)) + m.group(2)


def operator_candidates(rel, text):
    """Every operator fault this file offers: swapped comparisons, logic
    and arithmetic operators, a dropped negation, an early return before a
    statement, a removed call statement and a changed initializer field."""
    code = masked(text)
    lines = text.split("\n")
    mlines = code.split("\n")
    starts = line_starts(text)
    blocks = Blocks(code)
    found = []

    def add(kind, first, last, new_lines, what):
        find = "\n".join(lines[first:last + 1])
        replace = "\n".join(new_lines)
        offset = starts[first]
        occurrence, at = 0, -1
        while at < offset:
            at = text.find(find, at + 1)
            occurrence += 1
        key = hashlib.sha256(f"{kind}\0{find}\0{replace}\0{occurrence}".encode())
        found.append({"id": f"{kind}:{rel}:{key.hexdigest()[:10]}", "file": rel, "find": find,
                      "replace": replace, "occurrence": occurrence, "origin": "sample",
                      "kind": kind, "line": first + 1, "what": what})

    def statement_start(k):
        """Whether line k starts a statement: the code before it ends one."""
        prev = k - 1
        while prev >= 0 and not mlines[prev].strip():
            prev -= 1
        return prev < 0 or mlines[prev].rstrip().endswith((";", "{", "}"))

    # Fields of a braced initializer, constexpr ones too: the cells of a
    # record or table that no named constant holds.
    for offset, literal in initializer_literals(code):
        k = bisect.bisect_right(starts, offset) - 1
        if "static_assert" in mlines[k]:
            continue
        at = offset - starts[k]
        changed = changed_field(literal)
        add("field", k, k, [lines[k][:at] + changed + lines[k][at + len(literal):]],
            f"field `{literal}` becomes `{changed}`")
    for k, m in enumerate(mlines):
        stripped = m.strip()
        if not stripped:
            continue
        if SKIP_LINE.search(m):
            continue
        for op in OPERATOR.finditer(m):
            if provokes_warning(code, starts[k] + op.start(), SWAP[op.group(1)]):
                continue
            new = lines[k][:op.start()] + SWAP[op.group(1)] + lines[k][op.end():]
            add(KIND.get(op.group(1), "arith"), k, k, [new],
                f"`{op.group(1)}` becomes `{SWAP[op.group(1)]}`")
        for neg in NEGATION.finditer(m):
            add("logic", k, k, [lines[k][:neg.start()] + lines[k][neg.end():]], "`!` dropped")
        returns = blocks.function_at.get(k)
        if returns is None or not statement_start(k) or stripped.startswith(("case ", "default:")):
            continue
        indent = lines[k][:len(lines[k]) - len(lines[k].lstrip())]
        if returns and "&" not in returns and returns not in ("auto",) and \
                not stripped.startswith(("return", "}", "else", "break", "continue")):
            early = "return;" if returns == "void" else "return {};"
            add("return", k, k, [indent + early + " " + lines[k].lstrip()], f"`{early}` before it")
        if CALL_STATEMENT.match(stripped) and not NOT_A_CALL.match(stripped):
            # The statement runs to the line where its parentheses close.
            depth, last = 0, None
            for j in range(k, len(mlines)):
                depth += mlines[j].count("(") - mlines[j].count(")")
                if depth == 0 and mlines[j].rstrip().endswith(";"):
                    last = j
                    break
                if depth < 0 or (j > k and mlines[j].rstrip().endswith(("{", "}"))):
                    break
            if last is not None and "=" not in re.sub(r"\([^;]*", "", stripped):
                add("call", k, last, [indent + ";"], "call removed")
    return found


def code_lines(root, rel):
    return sum(1 for line in masked(read(root, rel)).split("\n") if line.strip())


def folder_quotas(root, total):
    """The sample's size split over the driver folders in proportion to their
    lines of code (largest remainder)."""
    sizes = {}
    for rel in driver_files(root):
        folder = rel.split("/")[0]
        sizes[folder] = sizes.get(folder, 0) + code_lines(root, rel)
    whole = sum(sizes.values())
    exact = {f: total * s / whole for f, s in sizes.items()}
    quotas = {f: int(v) for f, v in exact.items()}
    for f in sorted(exact, key=lambda f: exact[f] - quotas[f], reverse=True)[:total - sum(quotas.values())]:
        quotas[f] += 1
    return quotas, sizes


def all_operator_candidates(root):
    found = []
    for rel in driver_files(root):
        found += operator_candidates(rel, read(root, rel))
    return found


def draw_sample(root, candidates, total, seed):
    """`total` operator faults: each folder's quota, taken kind by kind in
    turn, each kind's candidates in the order of a seeded hash of their id
    (so that an edit elsewhere leaves the rest of the draw alone)."""
    quotas, _ = folder_quotas(root, total)

    def rank(fault):
        return hashlib.sha256(f"{seed}\0{fault['id']}".encode()).hexdigest()

    sample = []
    for folder in sorted(quotas):
        by_kind = {}
        for fault in candidates:
            if fault["file"].split("/")[0] == folder:
                by_kind.setdefault(fault["kind"], []).append(fault)
        queues = [sorted(by_kind[k], key=rank) for k in sorted(by_kind)]
        taken = []
        while len(taken) < quotas[folder] and any(queues):
            for queue in queues:
                if queue and len(taken) < quotas[folder]:
                    taken.append(queue.pop(0))
        sample += taken
    return sample
