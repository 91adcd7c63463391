"""What an immutable open takes from the manifest (the dimension and the element type, as the other
modes take them from the header), and which failures are the error readers retry on: only what a
writer's publication explains, never the reader's own want of descriptors."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import dazevizer
from dazevizer import DazevizER
from conftest import WITH_SPARE_DESCRIPTORS


def mismatch(path, held, opened):
    return (f"数据库元素类型为 {held}，不能以 {opened} 打开 "
            f"(Database holds {held} vectors, cannot open it as {opened}): {path}")


@pytest.fixture
def published(tmp_path):
    path = str(tmp_path / "db.dvz")
    db = DazevizER(path, dim=8, dtype="f32")
    for node_id in range(1, 6):
        db.insert_with_id(node_id, [float(node_id)] * 8, {"n": node_id})
    db.publish_generation_manifest("g1")
    db.close()
    return path


@pytest.mark.parametrize("options", [{}, {"dim": 16}, {"dim": 3}, {"dim": 8}])
def test_the_manifest_gives_the_dimension(published, options):
    reader = DazevizER(published, access_mode="immutable", **options)
    assert reader.dim() == 8
    assert reader.node_count() == 5
    assert reader.get(3).vector == [3.0] * 8


@pytest.mark.parametrize("dtype", ["f16", "u64"])
def test_another_element_type_is_the_value_error_of_the_other_modes(published, dtype):
    for mode in ["immutable", "read_only"]:
        with pytest.raises(ValueError) as raised:
            DazevizER(published, dtype=dtype, access_mode=mode)
        assert not isinstance(raised.value, dazevizer.ImmutableArtifactError)
        assert str(raised.value) == mismatch(published, "f32", dtype)


def flip_last_byte(name):
    with open(name, "r+b") as file:
        file.seek(-1, os.SEEK_END)
        last = file.read(1)
        file.seek(-1, os.SEEK_END)
        file.write(bytes([last[0] ^ 0xFF]))


DAMAGES = {
    "vector file flipped": lambda path: flip_last_byte(path + ".vec"),
    "vector file missing": lambda path: os.remove(path + ".vec"),
    "data file cut short": lambda path: os.truncate(path, os.path.getsize(path) - 1),
}


# A type that neither the manifest nor the type record names is refused before any file is
# checksummed, as the other modes refuse it before they read: damage the check would find later
# changes nothing in the answer.
@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
@pytest.mark.parametrize("dtype", ["f16", "u64"])
def test_another_element_type_is_refused_before_the_files_are_checked(published, damage, dtype):
    damage(published)
    with pytest.raises(ValueError) as raised:
        DazevizER(published, dtype=dtype, access_mode="immutable")
    assert not isinstance(raised.value, dazevizer.ImmutableArtifactError)
    assert str(raised.value) == mismatch(published, "f32", dtype)


def files_hold(path, dtype):
    return ("不可变 generation 不完整或校验失败 (Immutable generation invalid): manifest 与其列出的文件不一致，"
            f"文件存有 8 维 {dtype} 向量 (The manifest contradicts the files it lists: they hold {dtype} vectors "
            f"of dimension 8): {path}.manifest.json")


# A manifest that names another dimension or element type than its files hold describes no files on
# disk, whatever their checksums: the generation is damaged, whichever type the reader asks for. The
# files tell the type by their record, or without one by the size of the vector file.
@pytest.mark.parametrize("record", [True, False], ids=["type record", "no type record"])
@pytest.mark.parametrize("edit", [{"dim": 16}, {"dim": 4}, {"dtype": "u64"}, {"dtype": "f16"},
                                  {"dim": 4, "dtype": "u64"}], ids=["dim 16", "dim 4", "u64", "f16", "dim 4 u64"])
def test_a_manifest_that_contradicts_its_files_is_a_damaged_generation(published, edit, record):
    if not record:
        os.remove(published + ".dtype")
    with open(published + ".manifest.json") as file:
        manifest = json.load(file)
    with open(published + ".manifest.json", "w") as file:
        json.dump(manifest | edit, file, indent=2)
    for dtype in {"f32", manifest["dtype"], edit.get("dtype", "f32")}:
        with pytest.raises(dazevizer.ImmutableArtifactError) as raised:
            DazevizER(published, dtype=dtype, access_mode="immutable")
        assert str(raised.value) == files_hold(published, "f32")


# A file changed since the manifest is still the error a retry can cure.
@pytest.mark.parametrize("suffix", ["", ".vec"])
def test_a_file_changed_since_the_manifest_is_still_retried_on(published, suffix):
    with open(published + suffix, "r+b") as file:
        file.seek(40)
        byte = file.read(1)
        file.seek(40)
        file.write(bytes([byte[0] ^ 0xFF]))
    with pytest.raises(dazevizer.ImmutableArtifactError) as raised:
        DazevizER(published, access_mode="immutable")
    assert f"{published}{suffix} 大小或校验和不匹配" in str(raised.value)


# The child leaves exactly `spare` descriptors free under a low limit, then opens.
SPARE_DESCRIPTORS = textwrap.dedent(WITH_SPARE_DESCRIPTORS + """
    try:
        db = DazevizER(path, access_mode="immutable")
        print("opened", db.node_count())
    except Exception as error:
        print(type(error).__name__, str(error))
""")


@pytest.mark.parametrize("spare", [0, 1, 2, 3, 4, 5])
def test_too_few_descriptors_is_an_io_error_naming_the_file(published, spare):
    child = subprocess.run([sys.executable, "-c", SPARE_DESCRIPTORS, published, str(spare)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    kind, _, text = child.stdout.strip().partition(" ")
    if kind == "opened":
        assert text == "5"
        return
    assert kind == "RuntimeError", child.stdout
    assert text.startswith("I/O 错误 (I/O error): ")
    assert "Too many open files (os error 24)" in text
    assert published in text
    # The manifest, read first, is no file of the generation and is named as what it is.
    if spare == 0:
        assert text == ("I/O 错误 (I/O error): 无法读取 manifest (Cannot read the manifest): "
                        f"{published}.manifest.json: Too many open files (os error 24)")
    else:
        assert ".manifest.json" not in text
