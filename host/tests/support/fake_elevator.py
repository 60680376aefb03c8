#!/usr/bin/python3
# The tests' elevator, called as an elevator is (the program, then its arguments): it asks the
# test, which plays the person at the prompt, over the socket that LV_TEST_APPROVER names, and
# ends with the exit code the test answers (the program's own, or 126 for a declined prompt).
import os
import socket
import sys

with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
    connection.connect(os.environ["LV_TEST_APPROVER"])
    connection.sendall("\0".join(sys.argv[1:]).encode() + b"\n")
    connection.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        chunk = connection.recv(64)
        if not chunk:
            break
        answer += chunk
sys.exit(int(answer.decode().strip() or "127"))
