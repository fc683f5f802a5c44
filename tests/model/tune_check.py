"""What the tune file checks share: the problems found, their report and
the summary line of a file that passed."""

import sys

problems = []


def problem(text):
    problems.append(text)


def finish(summary):
    """Prints the problems, or "ok" and the summary line; the exit code."""
    if problems:
        print("\n".join(problems))
        return 1
    print("ok")
    print(summary)
    return 0


def run(main):
    try:
        sys.exit(main())
    except (AttributeError, KeyError, TypeError, ValueError, IndexError) as error:
        # A file far from the written form breaks the walk itself.
        print("\n".join(problems + [f"structure: {error!r}"]))
        sys.exit(1)
