#!/usr/bin/python3
"""A DNS responder for the name-resolution tests (dnspython).

dns_responder.py ADDRESS TABLE COUNTS
  ADDRESS  the address to listen on (UDP port 53)
  TABLE    JSON: {"name.": {"A": [...], "AAAA": [...], "delay_ms": n,
           "after_file": path, "hang": true}}; names not in the table get
           NXDOMAIN
  COUNTS   a file rewritten after every query: JSON {"name.": queries}
A "hang" name is never answered; "delay_ms" answers late; "after_file"
answers once that file exists (the test decides when).
"""
import json
import os
import socket
import sys
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset


def main():
    address, table_path, counts_path = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(table_path) as f:
        table = {k.lower(): v for k, v in json.load(f).items()}
    counts = {}
    lock = threading.Lock()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    open(counts_path + ".ready", "w").close()

    def answer(query, peer, entry):
        reply = dns.message.make_response(query)
        reply.flags |= dns.flags.AA
        question = query.question[0]
        if entry is None:
            reply.set_rcode(dns.rcode.NXDOMAIN)
        else:
            kind = dns.rdatatype.to_text(question.rdtype)
            values = entry.get(kind, [])
            if values:
                reply.answer.append(dns.rrset.from_text_list(question.name, 5, "IN", kind, values))
        if entry and entry.get("delay_ms"):
            time.sleep(entry["delay_ms"] / 1000.0)
        if entry and entry.get("after_file"):
            while not os.path.exists(entry["after_file"]):
                time.sleep(0.02)
        sock.sendto(reply.to_wire(), peer)

    while True:
        data, peer = sock.recvfrom(4096)
        try:
            query = dns.message.from_wire(data)
        except Exception:
            continue
        name = query.question[0].name.to_text().lower()
        with lock:
            counts[name] = counts.get(name, 0) + 1
            with open(counts_path + ".tmp", "w") as f:
                json.dump(counts, f)
            os.rename(counts_path + ".tmp", counts_path)
        entry = table.get(name)
        if entry and entry.get("hang"):
            continue
        threading.Thread(target=answer, args=(query, peer, entry), daemon=True).start()


if __name__ == "__main__":
    main()
