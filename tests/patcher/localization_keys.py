#!/usr/bin/env python3
"""Checks that a localization file has a text for every message key the updater can show.

    localization_keys.py SOURCE_ROOT LOCALIZATION_FILE

The keys are the "{Name}" references in the string literals of installer/ and tools/, less the
names of the other symbol tables (product data, the installer's own symbols), listed below: a
reference that is in neither the file nor that list fails the check, so a new message key must be
given its text (or a new symbol its place in the list). Each text must carry the same printf
conversions as its key, in the same order, or the updater would show it with its '%' escaped.
Where the key's words name its values in another order than the code passes them, the same
conversions say nothing of what goes where: such a text is rendered with the values as the code
passes them and must read as the example below says.

Some keys are built at run time from a literal stem and a value, with a literal key to fall back
on when the table has none (BUILT below): the fallback must have a text, since any value can reach
it, and a built key the table gives must be spelt as the code builds it and take no values. The
check fails when the sources no longer hold the stem or the fallback, so the list stays true.
"""
import pathlib
import re
import sys

# Names substituted from tables other than the localization.
OTHER_TABLES = set("""
    %s AppendToInstallLocation BaseInstallRegistryFlags BaseInstallRegistryKey
    BaseUninstallRegistryKey BootstrapEXE BootstrapPath Bundle CanCreateDesktopShortcut
    DisplayProductName DisplayedInstallerVersion ForceInstallPath InstallerFileListPath
    InternalArchive LocCode LogFileName MacOS_InstallerData MacOS_MainUIData MacOS_PreloadUIData
    MacOS_SuggestedRAM Name name OriginalInstallPath OriginalInstallPathRegistryKey OverrideTitle
    Platform PowerPC_SuggestedMHz ProductCode ProductLocaleCode ProductName PublicKey
    ReplacementInstallerURL StartMenuShortcutName SuggestedRAM UIRequiredSpace
""".split())

# Texts whose values the code passes in another order than the key's words name them: the
# values as passed, and what the demo's text must then read.
RENDERED = {
    # CheckDiskSpace: the product's name, the free space, the space the install needs.
    "CertainDiskHas%sButNeeds%sToInstall%s": (
        ("Velmoran Updater", "0.1 MB", "50.1 MB"),
        "Velmoran Updater does not fit: the disk has 0.1 MB free but needs 50.1 MB.",
    ),
}

# Keys built at run time: the stem, how the code fills it, and the key it falls back on.
BUILT = {
    # MakeProgressMessage: the stem and the file's extension in capitals.
    "MeaningOfExtension": (re.compile(r"[A-Z0-9]*"), "UnknownExtension"),
}

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
REFERENCE = re.compile(r"\{([A-Za-z0-9_%.]+)\}")
CONVERSION = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcsp%]")


def literals(root):
    """Every string literal of installer/ and tools/ with the file it is in."""
    for folder in ("installer", "tools"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            for literal in LITERAL.finditer(path.read_text(errors="replace")):
                yield literal.group(1), path.relative_to(root)


def emitted_keys(root):
    keys = {}
    for literal, where in literals(root):
        for name in REFERENCE.findall(literal):
            if name not in OTHER_TABLES:
                keys.setdefault(name, where)
    return keys


def built_keys(root, texts, problems):
    """The fallbacks of the built keys as emitted keys; a built key's problems go to `problems`."""
    found = {literal: where for literal, where in literals(root)}
    keys = {}
    for stem, (value, fallback) in sorted(BUILT.items()):
        for literal in (stem, fallback):
            if literal not in found:
                problems.append("the sources no longer build keys from \"%s\": BUILT is out of date" % literal)
        if fallback in found:
            keys[fallback] = found[fallback]
        for key in sorted(texts):
            if key.startswith(stem):
                if not value.fullmatch(key[len(stem):]):
                    problems.append("%s is never built: the code builds %s and %s" % (key, stem, value.pattern))
                elif CONVERSION.findall(texts[key]):
                    problems.append("%s: the text takes values, which a built key is never given" % key)
    return keys


def localization(path):
    texts = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("<") or line.startswith("#"):
            continue
        key, _, text = line.partition(" ")
        texts[key] = text.strip()
    return texts


def main():
    root, table = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    texts = localization(table)
    problems = []
    keys = emitted_keys(root)
    for key, where in built_keys(root, texts, problems).items():
        keys.setdefault(key, where)
    for key, where in sorted(keys.items()):
        if key not in texts:
            problems.append("%s (from %s) has no text" % (key, where))
        elif CONVERSION.findall(key) != CONVERSION.findall(texts[key]):
            problems.append("%s: the text's conversions %s differ from the key's %s"
                            % (key, CONVERSION.findall(texts[key]), CONVERSION.findall(key)))
    for key, (values, expected) in sorted(RENDERED.items()):
        if key in texts and CONVERSION.findall(key) == CONVERSION.findall(texts[key]):
            rendered = texts[key] % values
            if rendered != expected:
                problems.append("%s reads \"%s\" with the values the code passes, not \"%s\""
                                % (key, rendered, expected))
    if len(keys) < 50:
        problems.append("only %d keys found: the scan no longer sees the sources" % len(keys))
    for problem in problems:
        print(problem)
    print("%d keys, %d problems" % (len(keys), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
