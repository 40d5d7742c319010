#!/usr/bin/python3
"""A fake OAuth authorization server for the sign-in tests.

It plays Google's and Apple's authorization, token and device endpoints and
the manager's Apple redirect page, over HTTPS with a certificate from a test
CA it makes itself (written to --ca-out, for the test to add to the trust
store). Behaviour is scripted through POST /_control (form field "script", a
JSON object); POST /_log returns the token and device requests seen so far,
each with the monotonic time it arrived ("t", seconds). A scripted answer
with "delay" (seconds) is sent that much later.

A second listener on --untrusted-port serves the same with a self-signed
certificate that no trust store knows.
"""
import argparse
import base64
import datetime
import hashlib
import html
import json
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

LOCK = threading.Lock()
STATE = {"script": {}, "log": [], "codes": {}, "next": 1}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_cert(names, issuer_key=None, issuer_name=None, ca=False):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kelm test CA" if ca else names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(issuer_name or subject).public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1))
         .not_valid_after(now + datetime.timedelta(days=2)))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        b = b.add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                          content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False,
                                          encipher_only=False, decipher_only=False), critical=True)
    else:
        alt = []
        for n in names:
            try:
                alt.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                alt.append(x509.DNSName(n))
        b = b.add_extension(x509.SubjectAlternativeName(alt), critical=False)
    cert = b.sign(issuer_key or key, hashes.SHA256())
    return key, cert


def pem_files(key, cert):
    cf = tempfile.NamedTemporaryFile("wb", suffix=".pem", delete=False)
    cf.write(cert.public_bytes(serialization.Encoding.PEM))
    cf.close()
    kf = tempfile.NamedTemporaryFile("wb", suffix=".pem", delete=False)
    kf.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption()))
    kf.close()
    return cf.name, kf.name


def form_page(action, fields):
    inputs = "".join('<input type="hidden" name="%s" value="%s"/>' % (html.escape(k), html.escape(v))
                     for k, v in fields.items())
    return ('<html><body onload="document.forms[0].submit()"><form method="post" action="%s">%s</form>'
            '</body></html>' % (html.escape(action), inputs))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("auth_server: " + fmt % args + "\n")

    def reply(self, status, body, ctype="application/json", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, status, obj):
        self.reply(status, obj if isinstance(obj, str) else json.dumps(obj))

    def scripted(self, answer):
        if answer.get("delay"):
            time.sleep(answer["delay"])
        status = answer.get("status", 200)
        if "raw" in answer:
            self.reply(status, answer["raw"], answer.get("type", "text/html"))
        else:
            self.reply_json(status, answer.get("body", {}))

    def form(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode()
        return {k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()}

    def query(self):
        q = urllib.parse.urlsplit(self.path).query
        return {k: v[0] for k, v in urllib.parse.parse_qs(q, keep_blank_values=True).items()}

    def path_only(self):
        return urllib.parse.urlsplit(self.path).path

    def do_GET(self):
        p = self.path_only()
        if p == "/o/oauth2/v2/auth":
            return self.google_authorize()
        if p == "/auth/authorize":
            return self.apple_authorize()
        self.reply(404, "not found", "text/plain")

    def do_POST(self):
        p = self.path_only()
        f = self.form()
        if p == "/_control":
            with LOCK:
                STATE["script"] = json.loads(f.get("script", "{}"))
                STATE["log"] = []
            return self.reply_json(200, {})
        if p == "/_log":
            with LOCK:
                return self.reply_json(200, {"log": STATE["log"]})
        if p == "/apple/redirect":
            return self.manager_apple_page(f)
        if p in ("/token", "/auth/token", "/device/code"):
            with LOCK:
                STATE["log"].append({"path": p, "form": f, "t": time.monotonic()})
            if p == "/device/code":
                return self.device_code(f)
            return self.token(f)
        self.reply(404, "not found", "text/plain")

    def new_code(self, q):
        with LOCK:
            code = "code-%d" % STATE["next"]
            STATE["next"] += 1
            STATE["codes"][code] = {"challenge": q.get("code_challenge"), "client_id": q.get("client_id"),
                                    "redirect_uri": q.get("redirect_uri")}
        return code

    def check_common(self, q, response_type):
        problems = []
        for k in ("client_id", "code_challenge", "redirect_uri", "state", "scope"):
            if not q.get(k):
                problems.append("missing " + k)
        if q.get("code_challenge_method") != "S256":
            problems.append("code_challenge_method is not S256")
        if len(q.get("code_challenge", "")) != 43:
            problems.append("code_challenge is not 43 characters")
        if q.get("response_type") != response_type:
            problems.append("response_type %r" % q.get("response_type"))
        return problems

    def google_authorize(self):
        q = self.query()
        problems = self.check_common(q, "code")
        if not q.get("redirect_uri", "").startswith("http://127.0.0.1:"):
            problems.append("redirect_uri is not loopback")
        if problems:
            return self.reply(400, "; ".join(problems), "text/plain")
        script = STATE["script"]
        params = {"state": q["state"]}
        if script.get("redirect_error"):
            params["error"] = script["redirect_error"]
            if script.get("redirect_error_description"):
                params["error_description"] = script["redirect_error_description"]
        else:
            params["code"] = self.new_code(q)
        if script.get("tamper_state"):
            params["state"] = q["state"][:-1] + ("A" if q["state"][-1] != "A" else "B")
        loc = q["redirect_uri"] + "?" + urllib.parse.urlencode(params)
        self.reply(302, "", "text/plain", {"Location": loc})

    def apple_authorize(self):
        q = self.query()
        problems = self.check_common(q, "code id_token")
        if q.get("response_mode") != "form_post":
            problems.append("response_mode is not form_post")
        if q.get("nonce") != q.get("state"):
            problems.append("nonce differs from state")
        if problems:
            return self.reply(400, "; ".join(problems), "text/plain")
        script = STATE["script"]
        fields = {"code": self.new_code(q), "state": q["state"]}
        if script.get("tamper_state"):
            # Another sign-in's state: the same port, a different nonce.
            st = json.loads(base64.urlsafe_b64decode(q["state"]))
            st["n"] = "x" * len(st["n"])
            fields["state"] = base64.urlsafe_b64encode(json.dumps(st, separators=(",", ":")).encode()).decode()
        if not script.get("apple_no_id_token"):
            fields["id_token"] = script.get("apple_id_token") or "apple-id-token-for-" + fields["code"]
        self.reply(200, form_page(q["redirect_uri"], fields), "text/html")

    def manager_apple_page(self, f):
        # The manager's page learns the loopback port from the state it was given.
        state = f.get("state", "")
        try:
            port = json.loads(base64.urlsafe_b64decode(state + "=" * (-len(state) % 4)))["port"]
        except Exception as e:  # pylint: disable=broad-except
            return self.reply(400, "bad state: %s" % e, "text/plain")
        # What a relay may make of the state on its way on (script "relay_state").
        how = STATE["script"].get("relay_state")
        fields = dict(f)
        if how == "unpadded":
            fields["state"] = state.rstrip("=")
        elif how == "escaped":
            fields["state"] = urllib.parse.quote(state, safe="")
        elif how == "rewritten":
            st = json.loads(base64.urlsafe_b64decode(state))
            fields["state"] = base64.b64encode(json.dumps(dict(reversed(list(st.items())))).encode()).decode()
        elif how == "garbage":
            fields["state"] = "not-a-state!"
        elif how == "absent":
            del fields["state"]
        self.reply(200, form_page("http://127.0.0.1:%d/callback" % port, fields), "text/html")

    def pop(self, key):
        with LOCK:
            answers = STATE["script"].get(key)
            if isinstance(answers, list):
                return answers.pop(0) if answers else None
            return answers

    def token(self, f):
        answer = self.pop("token")
        if answer is not None:
            return self.scripted(answer)
        if f.get("grant_type") == "urn:ietf:params:oauth:grant-type:device_code":
            return self.reply_json(400, {"error": "authorization_pending"})
        with LOCK:
            issued = STATE["codes"].pop(f.get("code", ""), None)
        if issued is None:
            return self.reply_json(400, {"error": "invalid_grant", "error_description": "unknown code"})
        verifier = f.get("code_verifier", "")
        if b64url(hashlib.sha256(verifier.encode()).digest()) != issued["challenge"]:
            return self.reply_json(400, {"error": "invalid_grant", "error_description": "PKCE verifier mismatch"})
        if f.get("redirect_uri") != issued["redirect_uri"] or f.get("client_id") != issued["client_id"]:
            return self.reply_json(400, {"error": "invalid_grant", "error_description": "client or redirect"})
        if f.get("grant_type") != "authorization_code":
            return self.reply_json(400, {"error": "unsupported_grant_type"})
        self.reply_json(200, {"access_token": "at", "token_type": "Bearer", "expires_in": 3599,
                              "id_token": "id-token-for-" + f["code"], "scope": "openid"})

    def device_code(self, f):
        answer = self.pop("device")
        if answer is not None:
            return self.scripted(answer)
        self.reply_json(200, {"device_code": "dev-1", "user_code": "ABCD-EFGH",
                              "verification_url": "https://www.google.com/device",
                              "expires_in": 1800, "interval": 5})


def serve(port, certfile, keyfile):
    srv = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certfile, keyfile)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--untrusted-port", type=int, default=0)
    ap.add_argument("--ca-out", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--names", default="localhost,127.0.0.1")
    a = ap.parse_args()
    names = a.names.split(",")
    ca_key, ca_cert = make_cert([], ca=True)
    key, cert = make_cert(names, ca_key, ca_cert.subject)
    with open(a.ca_out, "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    serve(a.port, *pem_files(key, cert))
    if a.untrusted_port:
        serve(a.untrusted_port, *pem_files(*make_cert(names)))
    with open(a.ready, "w") as f:
        f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
