"""Prints "module.Class" for every test class of the given test files, so CTest
can run the classes of one file side by side (each class brings up its own
appliance). A class counts when it, or a base class in the same file, has a
test method."""
import ast
import os
import sys


def cases(path):
    tree = ast.parse(open(path).read(), path)
    bases, own = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            bases[node.name] = [b.id for b in node.bases if isinstance(b, ast.Name)]
            own[node.name] = any(isinstance(n, ast.FunctionDef) and n.name.startswith("test")
                                 for n in node.body)

    def has_tests(name, seen=()):
        if name not in own or name in seen:
            return False
        return own[name] or any(has_tests(b, seen + (name,)) for b in bases[name])

    module = os.path.splitext(os.path.basename(path))[0]
    return [f"{module}.{name}" for name in own if has_tests(name)]


for path in sys.argv[1:]:
    for case in cases(path):
        print(case)
