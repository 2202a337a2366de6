"""The environment of a program a test starts, as tests/support/process.h
makes it for the C++ tests: this process's own without any KESTRO_*
variable, with KESTRO_CONFIG naming the tests' own policy file (it sets
nothing), so that no setting of the host's (its policy file, its keys
folder, its KESTRO_* variables) decides a test. Standard library only."""
import os

TEST_POLICY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "data", "test-policy.toml")


def program_env(**extra):
    """That environment, with `extra` added or replaced."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRO_")}
    env["KESTRO_CONFIG"] = TEST_POLICY
    env.update(extra)
    return env
