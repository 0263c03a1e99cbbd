"""The main job: show what the engine offers."""

import inspect

import _kestrum


def main() -> None:
    print(f"_kestrum ({_kestrum.__doc__})")
    for name in dir(_kestrum):
        obj = getattr(_kestrum, name)
        if callable(obj) and not isinstance(obj, type):
            print(f"  {name}{inspect.signature(obj)}")


if __name__ == "__main__":
    main()
