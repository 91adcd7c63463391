"""The README's glossary gives the English meaning of every text the system raises or reports with Chinese
that no English part translates: a text in Chinese alone, and a bilingual text with Chinese details the
English leaves out. The texts are taken from the sources: each string literal of src/ (adjacent literals
joined, as the compiler joins them) and of the package's Python files, apart from the documentation the
binding hands to Python."""
import ast
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GLOSSARY_HEADING = "## Chinese in error and log texts"

CJK = "\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef"
# An English part: Latin words in parentheses (ASCII or full-width) with no Chinese inside, as in
# "节点不存在 (Node not found)", or after a slash that follows the Chinese, as in "节点数/Nodes" and
# "累计CPU/CPU".
ENGLISH_PART = re.compile(rf"[(（][^()（）{CJK}]*[A-Za-z]{{2}}[^()（）{CJK}]*[)）]|[{CJK}]\w*\s*/\s*[A-Za-z]")
HAS_CJK = re.compile(f"[{CJK}]")
PLACEHOLDER = re.compile(r"\{[^{}]*\}")


def untranslated(text):
    """Whether some Chinese of a text has no English. An English part translates the Chinese between it
    and the English part before, so it holds at least as many values ({}) as that Chinese does from its
    first character on. Chinese after the last English part, or with more values than its English part,
    carries details the English leaves out, as "期望 {}，实际 {}" (expected, found) in
    "向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}"."""
    start = 0
    for english in ENGLISH_PART.finditer(text):
        chinese = HAS_CJK.search(text, start, english.start())
        if chinese and (len(PLACEHOLDER.findall(text, chinese.start(), english.start()))
                        > len(PLACEHOLDER.findall(english.group()))):
            return True
        start = english.end()
    return HAS_CJK.search(text, start) is not None


# C++ tokens, enough to find string literals: comments, raw and ordinary strings, character
# literals, numbers (whose digit separators are not quotes) and identifiers.
CPP_TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"
      | (?:u8|u|U|L)?"(?P<plain>(?:[^"\\\n]|\\.)*)"
      | \d[\w'.]*
      | [A-Za-z_]\w*
      | '(?:[^'\\\n]|\\.)*'
      | \S""",
    re.S | re.X)


def cpp_literals(source):
    """Yields (offset, text) for each string literal of a C++ source, adjacent literals joined; escape
    sequences are left as written."""
    chain = None
    for match in CPP_TOKEN.finditer(source):
        if match.group("comment"):
            continue
        piece = match.group("raw") if match.group("raw") is not None else match.group("plain")
        if piece is not None:
            chain = (chain[0], chain[1] + piece) if chain else (match.start(), piece)
            continue
        if chain:
            yield chain
            chain = None
    if chain:
        yield chain


# Documentation, not messages: method and class docs open with their text signature ("...\n--\n"),
# named doc constants end in "Doc", an attribute's doc sits between its setter and closure in a
# PyGetSetDef row, and a result class's doc comes first in its shape, before its attribute table.
DOC_NAME_BEFORE = re.compile(r"\bk\w*Doc\s*=\s*$")
GETSET_DOC_BEFORE = re.compile(r"nullptr,\s*$")
GETSET_DOC_AFTER = re.compile(r"^\s*,\s*nullptr\s*\}")
CLASS_DOC_AFTER = re.compile(r"^\s*,\s*g_\w+_attributes\b")


def is_binding_doc(source, offset, text):
    before, after = source[max(0, offset - 200):offset], source[offset:]
    after = after[CPP_TOKEN.match(after).end():] if after else after
    while (more := re.match(r'\s*"(?:[^"\\\n]|\\.)*"', after)):
        after = after[more.end():]
    return ("\\n--\\n" in text or DOC_NAME_BEFORE.search(before) is not None
            or (GETSET_DOC_BEFORE.search(before) is not None and GETSET_DOC_AFTER.match(after) is not None)
            or CLASS_DOC_AFTER.match(after) is not None)


def python_literals(source):
    """Yields the string constants of a Python source, docstrings left out."""
    tree = ast.parse(source)
    docstrings = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
                docstrings.add(id(first.value))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docstrings:
            yield node.value


def normalised(text):
    """One form for a text in the code and in the glossary: every placeholder written as {}, and a value
    the code appends at the end (a trailing {}) and the spaces around dropped."""
    text = re.sub(r"\{[^{}]*\}", "{}", text).strip()
    while text.endswith("{}"):
        text = text[:-2].rstrip()
    return text


def untranslated_texts():
    """Maps each text with untranslated Chinese (normalised) to the files it comes from."""
    found = {}

    def keep(text, where):
        if untranslated(text):
            found.setdefault(normalised(text), set()).add(where)

    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".ipp", ".hpp", ".h", ".cc"):
            continue
        source = path.read_text(encoding="utf-8")
        for offset, text in cpp_literals(source):
            if not is_binding_doc(source, offset, text):
                keep(text, str(path.relative_to(ROOT)))
    for path in sorted(p for p in (ROOT / "python").rglob("*") if p.suffix in (".py", ".pyi")):
        for text in python_literals(path.read_text(encoding="utf-8")):
            keep(text, str(path.relative_to(ROOT)))
    return found


def glossary_texts():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    if GLOSSARY_HEADING not in readme:
        return set()
    section = readme.split(GLOSSARY_HEADING, 1)[1].split("\n## ", 1)[0]
    # The text is the code span that opens a table row.
    return {normalised(text) for text in re.findall(r"^\|\s*`([^`]+)`\s*\|", section, re.M)}


def test_every_text_with_untranslated_chinese_is_in_the_readme_glossary():
    in_code = untranslated_texts()
    missing = sorted(f"{text}  ({', '.join(sorted(files))})" for text, files in in_code.items()
                     if text not in glossary_texts())
    assert not missing, "texts with untranslated Chinese that the README's glossary lacks:\n" + "\n".join(missing)


def test_the_glossary_lists_only_texts_the_code_still_has():
    stale = sorted(glossary_texts() - untranslated_texts().keys())
    assert not stale, "glossary entries no code writes with untranslated Chinese any more:\n" + "\n".join(stale)


@pytest.mark.parametrize("text, expected", [
    ("节点不存在 (Node not found): {}", False),
    ("边标签过长：{} 字节，上限 {} 字节 (Edge label too long: {} bytes, limit {})", False),
    ("内存不足 (Out of memory): {}，请求 {} 字节 (asked for {} bytes)", False),
    ("节点数/Nodes={}  累计CPU/CPU {:.1f}ms", False),
    ("批量查询 top_k 必须大于 0", True),
    ("direction 必须是 outgoing / incoming / both", True),
    ("向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}", True),
    ("持久化完成 (Flush completed): {} 个槽位, {} 个向量, 模式 (Mode): {}", True),
    ("Tarvik 索引加载失败 (Tarvik index load failed)（将在首次查询时自动重建）: {}", True),
])
def test_chinese_is_untranslated_where_no_english_part_carries_it(text, expected):
    assert untranslated(text) is expected


def test_the_extractor_tells_messages_from_bilingual_texts_and_docs():
    source = r'''
        // "注释里的文字 comment"
        constexpr const char* kFooDoc = "文档 doc";
        return fail(IlvarenError::invalid_input("批量查询 top_k 必须大于 0"));
        log::info(kTarget, "手动压实开始 (Manual compaction started): {}", x);
        fmt::format("RANK 变量 {} "
                    "未在 MATCH 中绑定", v);
        .method("get", get, "get($self, id)\n--\n\n获取节点");
        {"row", get_row, nullptr, "变量名", nullptr},
        cached_class<F>(which, {"结果类", g_hit_attributes, nullptr});
        std::uint64_t big = 1'000'000; const char* s = "未知操作符: ";
        PyErr_SetString(PyExc_ValueError, "direction 必须是 outgoing / incoming / both");
        "行数/Rows={}";
    '''
    kept = [normalised(text) for offset, text in cpp_literals(source)
            if untranslated(text) and not is_binding_doc(source, offset, text)]
    assert kept == ["批量查询 top_k 必须大于 0", "RANK 变量 {} 未在 MATCH 中绑定", "未知操作符:",
                    "direction 必须是 outgoing / incoming / both"]
    python_source = '''"""模块文档"""
class Shape:
    """类文档"""
    def check(self, mode: str) -> None:
        """方法文档"""
        if mode not in ("a", "b"):
            raise ValueError(f"mode 必须是 a / b，而不是 {mode}")
'''
    assert [text for text in python_literals(python_source) if HAS_CJK.search(text)] == ["mode 必须是 a / b，而不是 "]
