"""Reads a CalDAV collection on its own, for the migration tests: the entity tags of its
resources and, per UID, what a copy of an event series must keep (start, zone, all-day, RRULE,
EXDATE, overrides). The same summary is made of JSCalendar events, so that a destination's
events can be compared with the source's files. Shares nothing with the program.

  python3 -I -B dav_check.py etags  --url URL --user U --password P --cafile F
  python3 -I -B dav_check.py events --url URL --user U --password P --cafile F
  python3 -I -B dav_check.py cards  --url HOME --user U --password P --cafile F
  python3 -I -B dav_check.py todos  --url HOME --user U --password P --cafile F
  python3 -I -B dav_check.py resources --url URL --user U --password P --cafile F

etags and events print one JSON object; cards and todos walk every collection below a CardDAV
or CalDAV home and print one JSON line per vCard or VTODO: its href, UID, the SHA-256 of its
text and the fields a test compares. resources lists one calendar collection with a REPORT
and prints one JSON line per resource: href, ETag, UID, SHA-256 and its raw DTSTART, RRULE and
RECURRENCE-ID lines. Standard library only.
"""

import argparse
import base64
import hashlib
import json
import ssl
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

DAV = "{DAV:}"


class Dav:
    def __init__(self, user, password, cafile):
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.tls = ssl.create_default_context(cafile=cafile)

    def request(self, method, url, body=None, headers=None):
        req = urllib.request.Request(url, data=body, method=method)
        req.add_header("Authorization", self.auth)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, context=self.tls, timeout=60) as answer:
                return answer.status, dict(answer.headers), answer.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def members(self, url):
        """{absolute href: etag} of the collection's resources (not the collection itself)."""
        body = b'<d:propfind xmlns:d="DAV:"><d:prop><d:getetag/></d:prop></d:propfind>'
        status, _, data = self.request("PROPFIND", url, body,
                                       {"Depth": "1", "Content-Type": "application/xml"})
        if status != 207:
            raise RuntimeError("PROPFIND %s: %d" % (url, status))
        own = urllib.parse.urlsplit(url).path
        out = {}
        for response in ET.fromstring(data).iter(DAV + "response"):
            href = response.findtext(DAV + "href").strip()
            path = urllib.parse.urlsplit(urllib.parse.urljoin(url, href)).path
            if path.rstrip("/") == own.rstrip("/"):
                continue
            etag = None
            for propstat in response.iter(DAV + "propstat"):
                if " 200 " in (propstat.findtext(DAV + "status") or "") + " ":
                    etag = propstat.findtext(DAV + "prop/" + DAV + "getetag")
            out[urllib.parse.urljoin(url, href)] = etag
        return out

    def text(self, url, headers=None):
        status, _, data = self.request("GET", url, headers=headers)
        if status != 200:
            raise RuntimeError("GET %s: %d" % (url, status))
        return data.decode("utf-8")


# ---- iCalendar ----

def unfold(text):
    lines = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line[:1] in (" ", "\t") and lines:
            lines[-1] += line[1:]
        elif line:
            lines.append(line)
    return lines


def content_line(line):
    """(NAME, {PARAM: value}, value); quoted parameter values kept whole."""
    i, quoted = 0, False
    while i < len(line):
        c = line[i]
        if c == '"':
            quoted = not quoted
        elif c == ":" and not quoted:
            break
        i += 1
    head, value = line[:i], line[i + 1:]
    parts = head.split(";")
    params = {}
    for p in parts[1:]:
        k, _, v = p.partition("=")
        params[k.upper()] = v.strip('"')
    return parts[0].upper(), params, value


def ical_time(value, params):
    """(local date-time text, zone or None, all-day)."""
    if params.get("VALUE") == "DATE" or len(value) == 8:
        return "%s-%s-%sT00:00:00" % (value[0:4], value[4:6], value[6:8]), None, True
    utc = value.endswith("Z")
    v = value.rstrip("Z")
    local = "%s-%s-%sT%s:%s:%s" % (v[0:4], v[4:6], v[6:8], v[9:11], v[11:13], v[13:15])
    return local, ("UTC" if utc else params.get("TZID")), False


def ical_events(text):
    """The VEVENTs of a resource as lists of content lines (nested components left out)."""
    events, current, depth = [], None, 0
    for line in unfold(text):
        name, params, value = content_line(line)
        if name == "BEGIN":
            depth += 1
            if value.upper() == "VEVENT":
                current, depth = [], 1
            continue
        if name == "END":
            depth -= 1
            if value.upper() == "VEVENT" and current is not None:
                events.append(current)
                current = None
            continue
        if current is not None and depth == 1:
            current.append((name, params, value))
    return events


def ical_summaries(text):
    """{uid: summary} of one resource."""
    out = {}
    masters, overrides = {}, {}
    for props in ical_events(text):
        get = {n: (p, v) for n, p, v in props}
        uid = get["UID"][1]
        if "RECURRENCE-ID" in get:
            rid = ical_time(get["RECURRENCE-ID"][1], get["RECURRENCE-ID"][0])[0]
            start = ical_time(get["DTSTART"][1], get["DTSTART"][0])[0]
            overrides.setdefault(uid, {})[rid] = start
            continue
        masters[uid] = props
    for uid, props in masters.items():
        start, zone, all_day = None, None, False
        rrule, exdates = None, []
        for name, params, value in props:
            if name == "DTSTART":
                start, zone, all_day = ical_time(value, params)
            elif name == "RRULE":
                rrule = dict(p.split("=", 1) for p in value.split(";") if p)
            elif name == "EXDATE":
                exdates += [ical_time(v, params)[0] for v in value.split(",")]
        out[uid] = {"uid": uid, "start": start, "zone": normal_zone(zone), "all_day": all_day,
                    "rrule": normal_rule(rrule), "exdate": sorted(exdates),
                    "overrides": overrides.get(uid, {})}
    return out


def normal_zone(zone):
    return "UTC" if zone in ("UTC", "Etc/UTC", "GMT", "Etc/GMT") else zone


def normal_rule(rule):
    if not rule:
        return None
    keep = {k.upper(): v.upper() for k, v in rule.items()
            if k.upper() in ("FREQ", "INTERVAL", "COUNT", "UNTIL", "BYDAY", "BYMONTH",
                             "BYMONTHDAY")}
    if keep.get("INTERVAL") == "1":
        del keep["INTERVAL"]
    return keep


# ---- JSCalendar ----

def jscalendar_summary(event):
    """The same summary of a JSCalendar event as ical_summaries gives of its iCalendar form."""
    all_day = bool(event.get("showWithoutTime"))
    start = event.get("start")
    if start and len(start) == 10:
        start += "T00:00:00"
    zone = None if all_day else normal_zone(event.get("timeZone"))
    rules = event.get("recurrenceRules") or []
    rrule = None
    if rules:
        r = rules[0]
        rrule = {"FREQ": r["frequency"].upper()}
        if r.get("interval", 1) != 1:
            rrule["INTERVAL"] = str(r["interval"])
        if "count" in r:
            rrule["COUNT"] = str(r["count"])
        if "until" in r:
            rrule["UNTIL"] = r["until"].replace("-", "").replace(":", "").upper()
        if r.get("byDay"):
            rrule["BYDAY"] = ",".join("%s%s" % (d.get("nthOfPeriod", ""), d["day"].upper())
                                      for d in r["byDay"])
        if r.get("byMonth"):
            rrule["BYMONTH"] = ",".join(str(m) for m in r["byMonth"])
        if r.get("byMonthDay"):
            rrule["BYMONTHDAY"] = ",".join(str(d) for d in r["byMonthDay"])
    exdates, overrides = [], {}
    for rid, patch in (event.get("recurrenceOverrides") or {}).items():
        if patch.get("excluded"):
            exdates.append(rid)
        else:
            overrides[rid] = patch.get("start", rid)
    return {"uid": event.get("uid"), "start": start, "zone": zone, "all_day": all_day,
            "rrule": rrule, "exdate": sorted(exdates), "overrides": overrides}


def jscalendar_alarms(event):
    """The offsets of a JSCalendar event's display alerts before its start, sorted ("-PT10M")."""
    out = []
    for alert in (event.get("alerts") or {}).values():
        trigger = alert.get("trigger") or {}
        if alert.get("action", "display") == "display" and \
                trigger.get("relativeTo", "start") == "start" and "offset" in trigger:
            out.append(trigger["offset"])
    return sorted(out)


# ---- vCard and VTODO ----

def unescape(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            n = value[i + 1]
            out.append("\n" if n in "nN" else n)
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def card_summary(text):
    """UID, FN, N, ORG, TITLE, NOTE, and the EMAIL, TEL and ADR values with their TYPE."""
    out = {"uid": None, "fn": None, "n": None, "org": None, "title": None, "note": None,
           "email": [], "tel": [], "adr": [], "other": [], "bday": None, "anniversary": None,
           "categories": None, "photo": None}
    for line in unfold(text):
        name, params, value = content_line(line)
        name = name.split(".")[-1]
        kind = params.get("TYPE", "").upper()
        if name in ("UID", "FN", "ORG", "TITLE", "NOTE"):
            out[name.lower()] = unescape(value)
        elif name == "N":
            out["n"] = value
        elif name == "EMAIL":
            out["email"].append(unescape(value))
        elif name == "TEL":
            out["tel"].append([kind, unescape(value).replace("tel:", "", 1)])
        elif name == "ADR":
            out["adr"].append([kind, value])
        elif name not in ("BEGIN", "END", "VERSION", "PRODID", "REV"):
            out["other"].append(name)
        # Days as their eight digits, in either version's form; the category list in order.
        if name in ("BDAY", "ANNIVERSARY", "X-ANNIVERSARY"):
            out["anniversary" if "ANNIVERSARY" in name else "bday"] = value.replace("-", "")[:8]
        elif name == "CATEGORIES":
            out["categories"] = [unescape(c) for c in split_unescaped(value, ",")]
        elif name == "PHOTO":
            out["photo"] = photo_summary(params, value)
    return out


def photo_summary(params, value):
    """[media type, SHA-256 of the bytes] of an inline photo in either version's form
    (3.0: ENCODING=b;TYPE=JPEG; 4.0: a data URI), else [None, the URI]."""
    if value.startswith("data:") and ";base64," in value:
        kind, _, data = value[5:].partition(";base64,")
    elif params.get("ENCODING", "").upper() in ("B", "BASE64"):
        kind, data = "image/" + params.get("TYPE", "JPEG").lower(), value
    else:
        return [None, value]
    return [kind.lower(), hashlib.sha256(base64.b64decode(data)).hexdigest()]


def split_unescaped(value, separator):
    parts, current, i = [], [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            current.append(value[i:i + 2])
            i += 2
            continue
        if value[i] == separator:
            parts.append("".join(current))
            current = []
        else:
            current.append(value[i])
        i += 1
    parts.append("".join(current))
    return parts


def todo_summary(text):
    """The VTODO's UID, texts, status, numbers and dates (a date-only value kept as 8 digits)."""
    out = {}
    depth, inside = 0, False
    for line in unfold(text):
        name, params, value = content_line(line)
        if name == "BEGIN":
            depth += 1
            inside = inside or value.upper() == "VTODO"
            continue
        if name == "END":
            depth -= 1
            continue
        if inside and depth == 3 and name == "TRIGGER":
            out.setdefault("alarms", []).append(value)
            continue
        if not inside or depth != 2:
            continue
        if name in ("UID", "SUMMARY", "DESCRIPTION", "STATUS", "PRIORITY", "PERCENT-COMPLETE"):
            out[name.lower()] = unescape(value)
        elif name in ("DUE", "DTSTART", "COMPLETED", "RRULE"):
            out[name.lower()] = value
        elif name == "CATEGORIES":
            out["categories"] = [unescape(c) for c in split_unescaped(value, ",")]
    return out


def home_items(dav, home, summary):
    """One summary per resource of every collection below the home."""
    out = []
    for collection in sorted(dav.members(home)):
        if not collection.endswith("/"):
            continue
        for href in sorted(dav.members(collection)):
            if href.endswith("/"):
                continue
            text = dav.text(href)
            item = summary(text)
            if not item.get("uid"):
                continue
            if summary is card_summary and item.get("photo") is not None:
                # Cyrus's 3.0 answer keeps only an inline photo's media type; the 4.0 one,
                # as the card was written, holds it whole.
                item["photo"] = card_summary(
                    dav.text(href, {"Accept": "text/vcard; version=4.0"}))["photo"]
            item["href"] = href
            item["sha256"] = hashlib.sha256(text.encode()).hexdigest()
            out.append(item)
    return out


# ---- resources of one calendar ----

CALDAV = "{urn:ietf:params:xml:ns:caldav}"
QUERY = (b'<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">'
         b'<d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR">'
         b'<c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>')


def calendar_resources(dav, url):
    """One record per event resource of the collection, in href order."""
    status, _, data = dav.request("REPORT", url, QUERY,
                                  {"Depth": "1", "Content-Type": "application/xml"})
    if status != 207:
        raise RuntimeError("REPORT %s: %d" % (url, status))
    etags = {}
    for response in ET.fromstring(data).iter(DAV + "response"):
        href = urllib.parse.urljoin(url, response.findtext(DAV + "href").strip())
        if href.endswith("/"):
            continue
        etags[href] = response.findtext(".//" + DAV + "getetag")
    out = []
    for href in sorted(etags):
        text = dav.text(href)
        lines = {"DTSTART": [], "RRULE": [], "RECURRENCE-ID": []}
        uid = None
        for props in ical_events(text):
            for name, params, value in props:
                if name == "UID":
                    uid = uid or value
        for line in unfold(text):
            name = content_line(line)[0]
            if name in lines:
                lines[name].append(line)
        out.append({"href": href, "etag": etags[href], "uid": uid,
                    "sha256": hashlib.sha256(text.encode()).hexdigest(),
                    "dtstart": lines["DTSTART"], "rrule": lines["RRULE"],
                    "recurrence_id": lines["RECURRENCE-ID"]})
    return out


def resources_main(argv):
    parser = argparse.ArgumentParser(prog="dav_check.py resources")
    parser.add_argument("--url", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--cafile", required=True)
    args = parser.parse_args(argv)
    dav = Dav(args.user, args.password, args.cafile)
    for item in calendar_resources(dav, args.url):
        sys.stdout.write(json.dumps(item, sort_keys=True) + "\n")


def main():
    if sys.argv[1:2] == ["resources"]:
        return resources_main(sys.argv[2:])
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["etags", "events", "cards", "todos"])
    parser.add_argument("--url", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--cafile", required=True)
    args = parser.parse_args()
    dav = Dav(args.user, args.password, args.cafile)
    if args.command in ("cards", "todos"):
        summary = card_summary if args.command == "cards" else todo_summary
        for item in home_items(dav, args.url, summary):
            sys.stdout.write(json.dumps(item, sort_keys=True) + "\n")
        return
    members = dav.members(args.url)
    if args.command == "etags":
        json.dump(members, sys.stdout, sort_keys=True)
    else:
        events = {}
        for href in sorted(members):
            for uid, summary in ical_summaries(dav.text(href)).items():
                summary["href"] = href
                events.setdefault(uid, []).append(summary)
        json.dump(events, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
