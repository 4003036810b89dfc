"""Run one command in a fresh sandbox: sandbox/run [options] -- COMMAND [ARGS...]

Prints the command's output, then (on stderr) the captured syslog lines and fake-command calls,
and exits with the command's exit code. With --shell, opens an interactive shell in the sandbox
instead (for people: it keeps every capability, unlike the programs the harness starts).
"""

import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from .api import Sandbox, SandboxError, SandboxUnavailable, ServiceSpec
from .isolation import CHILD_PATH


def parse(argv):
    parser = argparse.ArgumentParser(prog="sandbox/run", description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build folder (its extensions/ becomes the plug-in folder)")
    parser.add_argument("--workdir", help="host folder for logs and outputs (default: a new temp folder)")
    parser.add_argument("--extension", action="append", default=None, metavar="LIB",
                        help="put this library in the plug-in folder (repeatable; replaces the build's)")
    parser.add_argument("--init", action="append", default=[], metavar="NAME=COMMAND",
                        help="make /etc/init.d/NAME start COMMAND (split like a shell would)")
    parser.add_argument("--bind", action="append", default=[], metavar="PATH", help="make PATH visible read-only")
    parser.add_argument("--timeout", type=float, default=None, help="kill the command after this many seconds")
    parser.add_argument("--shell", action="store_true", help="open an interactive shell inside")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    if args.command and args.command[0] == "--":
        args.command = args.command[1:]
    if not args.command and not args.shell:
        parser.error("give a command after --, or --shell")
    return args


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    workdir = args.workdir or tempfile.mkdtemp(prefix="tarvo-sandbox-")
    init_scripts = {}
    for item in args.init:
        name, _, command = item.partition("=")
        init_scripts[name] = ServiceSpec(name, shlex.split(command))
    try:
        sb = Sandbox(workdir=workdir, build_dir=args.build, binds=args.bind, init_scripts=init_scripts,
                     extensions=args.extension).start()
    except SandboxUnavailable as e:
        print("sandbox: not available here: %s" % e, file=sys.stderr)
        return 125
    except (SandboxError, ValueError) as e:
        print("sandbox: %s" % e, file=sys.stderr)
        return 125
    for warning in sb.warnings:
        print("sandbox: warning: %s" % warning, file=sys.stderr)
    try:
        problems = sb.check_isolation()
        if problems:
            print("sandbox: refusing, not isolated: %s" % "; ".join(problems), file=sys.stderr)
            return 125
        if args.shell:
            code = subprocess.call(
                [shutil.which("nsenter"), "--target", str(sb.agent_pid), "--mount", "--net", "--pid", "--uts",
                 "--ipc", "--root", "--", "/bin/sh", "-c", "cd / && exec /bin/bash -i"],
                env={"PATH": CHILD_PATH, "HOME": "/root", "TERM": os.environ.get("TERM", "dumb"),
                     "PS1": "sandbox# "})
        else:
            command = list(args.command)
            if "/" in command[0]:
                command[0] = os.path.abspath(command[0])
            try:
                process = sb.start_program(command)
            except OSError as e:
                print("sandbox: %s" % e, file=sys.stderr)
                return 127
            try:
                code = process.wait(args.timeout)
            except SandboxError as e:
                print("sandbox: %s" % e, file=sys.stderr)
                process.kill()
                code = 124
            sys.stdout.write(process.stdout())
            sys.stderr.write(process.stderr())
        for line in sb.syslog_lines():
            print("syslog: %s" % line, file=sys.stderr)
        for call in sb.commands():
            print("fake: %s %s" % (call.path, " ".join(call.args)), file=sys.stderr)
        print("sandbox: logs in %s" % workdir, file=sys.stderr)
        return code if code >= 0 else 128 - code
    finally:
        sb.close()


if __name__ == "__main__":
    sys.exit(main())
