"""An independent client of the control socket: calls Info through stubs that
grpc_tools generated from cli.proto and prints the version, the status name
and the user name of the reply on one line.

usage: info_client.py <folder of generated stubs> <socket path>
"""
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from client.proto import cli_pb2, cli_pb2_grpc  # noqa: E402

with grpc.insecure_channel("unix:" + sys.argv[2]) as channel:
    res = cli_pb2_grpc.CLIStub(channel).Info(cli_pb2.Empty(), timeout=10)
print(res.version, cli_pb2.InfoRes.Status.Name(res.status), res.username)
