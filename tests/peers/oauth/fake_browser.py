#!/usr/bin/python3
"""Stands in for a web browser in the sign-in tests: opens the URL it is
given, follows redirects and submits auto-posting forms as a browser would,
then asks the last origin for its icon, as browsers do after a page loads.
What it did is appended to $KELM_TEST_BROWSER_LOG, first the descriptors it
was started with ("fds 0:/dev/null ...")."""
import html.parser
import http.client
import os
import ssl
import sys
import urllib.parse


class FormFinder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and a.get("method", "").lower() == "post" and self.action is None:
            self.action = a.get("action")
        elif tag == "input" and self.action is not None:
            self.fields.append((a.get("name", ""), a.get("value", "")))


def log(line):
    path = os.environ.get("KELM_TEST_BROWSER_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def request(method, url, body=None):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        conn = http.client.HTTPSConnection(u.hostname, u.port or 443, timeout=10,
                                           context=ssl.create_default_context())
    else:
        conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=10)
    target = (u.path or "/") + ("?" + u.query if u.query else "")
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
    conn.request(method, target, body=body, headers=headers)
    res = conn.getresponse()
    data = res.read().decode(errors="replace")
    conn.close()
    return res.status, res.getheader("Location"), data


def open_fds():
    fds = []
    for name in sorted(os.listdir("/proc/self/fd"), key=int):
        try:
            fds.append("%s:%s" % (name, os.readlink("/proc/self/fd/" + name)))
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return " ".join(fds)


def main():
    log("fds " + open_fds())
    log("argv " + " ".join(sys.argv[1:]))
    url, method, body = sys.argv[-1], "GET", None
    origin = None
    for _ in range(10):
        status, location, page = request(method, url, body)
        log("%s %s -> %d" % (method, url, status))
        origin = urllib.parse.urlsplit(url)
        if status in (301, 302, 303, 307, 308) and location:
            if status in (301, 302, 303):
                method, body = "GET", None
            url = urllib.parse.urljoin(url, location)
            continue
        finder = FormFinder()
        finder.feed(page)
        if status == 200 and finder.action:
            method, body = "POST", urllib.parse.urlencode(finder.fields)
            url = urllib.parse.urljoin(url, finder.action)
            continue
        log("page " + page)
        break
    if origin is not None and os.environ.get("KELM_TEST_BROWSER_ICON", "1") == "1":
        icon = "%s://%s/favicon.ico" % (origin.scheme, origin.netloc)
        status, _, _ = request("GET", icon)
        log("GET %s -> %d" % (icon, status))


if __name__ == "__main__":
    main()
