# Can each gateway's link be opened? Run by the role in check mode on the
# site host: python3 -c "$(cat link_check.py)" GATEWAYS_JSON TIMEOUT_S
#
# Nothing is written to any link. A serial device is opened read-write (as
# kestro_up opens it) without becoming the controlling terminal and without
# waiting for carrier, then closed. A TCP address gets a connection that is
# closed at once; a device server or the virtual gateway sees a session in
# which nothing arrived. All links are tried at once, so that the slowest
# time-out bounds the whole check.
#
# Prints a JSON list of problems, "NAME (ADDRESS): REASON" each; exit status
# 1 when there is one.
import json
import os
import socket
import stat
import sys
from concurrent.futures import ThreadPoolExecutor


def tcp_host_port(address):
    # HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; kestro_up's default port 10001.
    if address.startswith("["):
        host, _, rest = address[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = address.partition(":")
    return host, int(port) if port else 10001


def problem(gateway, timeout):
    address = gateway["address"]
    try:
        if gateway["link"] == "serial":
            fd = os.open(address, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                if not stat.S_ISCHR(os.fstat(fd).st_mode):
                    return "not a character device"
            finally:
                os.close(fd)
        else:
            with socket.create_connection(tcp_host_port(address), timeout=timeout):
                pass
    except socket.timeout:
        return f"no answer within {timeout:g} s"
    except (OSError, ValueError) as e:
        return getattr(e, "strerror", None) or str(e)
    return None


def main():
    gateways = json.loads(sys.argv[1])
    timeout = float(sys.argv[2])
    with ThreadPoolExecutor(max_workers=min(64, len(gateways) or 1)) as pool:
        found = list(pool.map(lambda g: problem(g, timeout), gateways))
    problems = [f"{g['name']} ({g['address']}): {why}" for g, why in zip(gateways, found) if why]
    print(json.dumps(problems))
    return 1 if problems else 0


sys.exit(main())
