#!/usr/bin/env python3
"""Runs Linux programs for tests that run as Windows programs under wine.

A wine process can start a Linux program but cannot wait for it or read its output, so the
tests ask this broker, on 127.0.0.1 only, to run them: nginx and openssl for the servers,
lupdate, md5sum. One JSON request per line, one JSON answer per line:
  {"op": "run", "argv": [...], "cwd": "...", "timeout": s}  -> {"code": n, "out": "...", "err": "..."}
  {"op": "spawn", "argv": [...], "cwd": "..."}             -> {"id": n}
  {"op": "running", "id": n}                               -> {"running": true|false}
  {"op": "stop", "id": n}                                  -> {"stopped": true}
Paths in arguments are already the Linux ones (the tests map drive letters themselves).
Usage: host_broker.py PORT_FILE   (writes the port it listens on, then serves until killed)
"""
import json
import socketserver
import subprocess
import sys
import threading

children = {}
lock = threading.Lock()


def answer(request):
    op = request.get("op")
    if op == "run":
        try:
            done = subprocess.run(request["argv"], cwd=request.get("cwd") or None, capture_output=True,
                                  timeout=request.get("timeout", 120))
            return {"code": done.returncode, "out": done.stdout.decode("latin-1"),
                    "err": done.stderr.decode("latin-1")}
        except (OSError, subprocess.TimeoutExpired) as error:
            return {"code": -1, "out": "", "err": str(error)}
    if op == "spawn":
        try:
            child = subprocess.Popen(request["argv"], cwd=request.get("cwd") or None,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as error:
            return {"id": 0, "err": str(error)}
        with lock:
            children[child.pid] = child
        return {"id": child.pid}
    with lock:
        child = children.get(request.get("id"))
    if op == "running":
        return {"running": child is not None and child.poll() is None}
    if op == "stop":
        if child is not None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait(5)
            with lock:
                children.pop(child.pid, None)
        return {"stopped": True}
    return {"error": "unknown op"}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            reply = answer(json.loads(line))
            self.wfile.write(json.dumps(reply).encode() + b"\n")
            self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as port_file:
        port_file.write(str(server.server_address[1]))
    try:
        server.serve_forever()
    finally:
        for child in list(children.values()):
            child.kill()


if __name__ == "__main__":
    main()
