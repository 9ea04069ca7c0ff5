#!/usr/bin/env python3
"""A moto S3 server on a free loopback port, for the S3 client tests.

    python3 tests/s3_server.py                      serve until interrupted
    python3 tests/s3_server.py -- COMMAND [ARG...]  run COMMAND against it, then stop

The server listens on 127.0.0.1 only. Once it is up and its buckets exist, the script prints
one line, "NIMBROOK_S3_ENDPOINT=http://127.0.0.1:PORT", and flushes. A command runs with these
variables added to its environment:

    NIMBROOK_S3_ENDPOINT            the endpoint URL
    NIMBROOK_S3_BUCKET              a plain bucket (--bucket, default nimbrook-test)
    NIMBROOK_S3_VERSIONED_BUCKET    a bucket with versioning enabled
                                    (--versioned-bucket, default nimbrook-test-versioned)
    NIMBROOK_S3_PUBLIC_BUCKET       a bucket whose policy lets anyone get and put objects,
                                    for unsigned requests (--public-bucket, default
                                    nimbrook-test-public)

and the script exits with the command's status. When moto or boto3 cannot be imported it says
so and exits with status 77, which ctest is told to count as a skip.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import signal
import subprocess
import sys
import threading

SKIP = 77


def main(argv: list[str]) -> int:
    if "--" in argv:
        split = argv.index("--")
        own, command = argv[:split], argv[split + 1 :]
    else:
        own, command = argv, []
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bucket", default="nimbrook-test")
    parser.add_argument("--versioned-bucket", default="nimbrook-test-versioned")
    parser.add_argument("--public-bucket", default="nimbrook-test-public")
    args = parser.parse_args(own)

    try:
        import boto3
        from moto.server import ThreadedMotoServer
    except ImportError as exc:
        print(f"s3_server: moto[server] and boto3 are needed: {exc}", file=sys.stderr)
        return SKIP

    # One log line per request would bury the output of the command under test.
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    # Port 0: the system picks a free port, so parallel runs cannot collide.
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        endpoint = f"http://{host}:{port}"
        s3 = boto3.client(
            "s3",
            endpoint_url=endpoint,
            region_name="us-east-1",
            aws_access_key_id="testing",
            aws_secret_access_key="testing",
        )
        s3.create_bucket(Bucket=args.bucket)
        s3.create_bucket(Bucket=args.versioned_bucket)
        s3.put_bucket_versioning(
            Bucket=args.versioned_bucket, VersioningConfiguration={"Status": "Enabled"}
        )
        s3.create_bucket(Bucket=args.public_bucket)
        anyone = {
            "Effect": "Allow",
            "Principal": "*",
            "Action": ["s3:GetObject", "s3:PutObject"],
            "Resource": f"arn:aws:s3:::{args.public_bucket}/*",
        }
        s3.put_bucket_policy(
            Bucket=args.public_bucket,
            Policy=json.dumps({"Version": "2012-10-17", "Statement": [anyone]}),
        )
        print(f"NIMBROOK_S3_ENDPOINT={endpoint}", flush=True)

        if not command:
            stop = threading.Event()
            for sig in (signal.SIGINT, signal.SIGTERM):
                signal.signal(sig, lambda *_: stop.set())
            while not stop.wait(1.0):
                pass
            return 0

        env = dict(os.environ)
        env.update(
            NIMBROOK_S3_ENDPOINT=endpoint,
            NIMBROOK_S3_BUCKET=args.bucket,
            NIMBROOK_S3_VERSIONED_BUCKET=args.versioned_bucket,
            NIMBROOK_S3_PUBLIC_BUCKET=args.public_bucket,
        )
        return subprocess.run(command, env=env, check=False).returncode
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
