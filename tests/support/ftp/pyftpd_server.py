#!/usr/bin/python3
# pyftpdlib for the `ftp` tests, on the loopback address it is given: one user (the password comes
# from PIVRA_FTP_PASSWORD, not the command line), a root folder, the chosen port printed on the
# first line of stdout. Each command line is appended to --command-log (PASS without its
# argument); the end of each upload is appended to --transfer-log ("complete NAME SIZE" or
# "incomplete NAME SIZE"); --reply-after-data replaces the reply that ends every upload (e.g.
# "552 ..."); --read-limit takes uploads in at most that many bytes a second.
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--address", required=True)
parser.add_argument("--root", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--command-log")
parser.add_argument("--transfer-log")
parser.add_argument("--reply-after-data")
parser.add_argument("--read-limit", type=int, default=0)
args = parser.parse_args()

authorizer = DummyAuthorizer()
authorizer.add_user(args.user, os.environ["PIVRA_FTP_PASSWORD"], args.root, perm="elradfmwMT")


class DataHandler(ThrottledDTPHandler):
    read_limit = args.read_limit  # 0: no limit

    def handle_close(self):
        if args.reply_after_data and self.receive and not self._closed:
            self.transfer_finished = False
            self._resp = (args.reply_after_data, logging.debug)
            self.close()
            return
        super().handle_close()


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        if args.command_log:
            with open(args.command_log, "a", encoding="utf-8") as log:
                log.write(("PASS" if cmd == "PASS" else line) + "\n")
        super().pre_process_command(line, cmd, arg)

    def log_transfer_end(self, how, file):
        if args.transfer_log:
            with open(args.transfer_log, "a", encoding="utf-8") as log:
                log.write("%s %s %d\n" % (how, os.path.relpath(file, args.root), os.path.getsize(file)))

    def on_file_received(self, file):
        self.log_transfer_end("complete", file)

    def on_incomplete_file_received(self, file):
        self.log_transfer_end("incomplete", file)


Handler.authorizer = authorizer
Handler.dtp_handler = DataHandler
logging.basicConfig(level=logging.WARNING)
server = FTPServer((args.address, 0), Handler)
print(server.address[1], flush=True)
server.serve_forever(timeout=0.5)
