"""Checks a JUnit report of globe-demo --scenario: its shape against what the
JUnit XML schema (the one CI servers read) requires, then its test cases as
junitparser reads them, against the outcomes given in order.

usage: junit_check.py REPORT OUTCOME...
  OUTCOME: "pass", or "fail:REGEX" (the failure's message must match REGEX)
Exit 0 when it agrees, 1 with the first difference.
"""
import re
import sys
import xml.etree.ElementTree as ET

import junitparser

# The attributes each element has, as the schema names them.
SUITES = {"name", "tests", "failures", "errors", "time"}
SUITE_REQUIRED = {"name", "tests"}
SUITE_KNOWN = {"name", "tests", "failures", "errors", "skipped", "time", "timestamp", "hostname", "id", "package"}
CASE_REQUIRED = {"name"}
CASE_KNOWN = {"name", "classname", "time", "assertions", "status"}
FAILURE_KNOWN = {"message", "type"}


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def check_shape(root):
    if root.tag != "testsuites":
        fail("the root is <%s>, not <testsuites>" % root.tag)
    if not SUITES <= set(root.attrib):
        fail("<testsuites> lacks %s" % sorted(SUITES - set(root.attrib)))
    suites = list(root)
    if not suites or any(s.tag != "testsuite" for s in suites):
        fail("<testsuites> holds something other than <testsuite>")
    for s in suites:
        if not SUITE_REQUIRED <= set(s.attrib) or not set(s.attrib) <= SUITE_KNOWN:
            fail("<testsuite> has attributes %s" % sorted(s.attrib))
        cases = [c for c in s if c.tag == "testcase"]
        others = [c.tag for c in s if c.tag not in ("testcase", "properties", "system-out", "system-err")]
        if others:
            fail("<testsuite> holds %s" % others)
        for p in s.findall("properties"):
            for prop in p:
                if prop.tag != "property" or set(prop.attrib) != {"name", "value"}:
                    fail("a property is not <property name value>")
        failures = 0
        for c in cases:
            if not CASE_REQUIRED <= set(c.attrib) or not set(c.attrib) <= CASE_KNOWN:
                fail("<testcase> has attributes %s" % sorted(c.attrib))
            for r in c:
                if r.tag not in ("failure", "error", "skipped", "system-out", "system-err"):
                    fail("<testcase> holds <%s>" % r.tag)
                if r.tag == "failure":
                    failures += 1
                    if not set(r.attrib) <= FAILURE_KNOWN or "message" not in r.attrib:
                        fail("<failure> has attributes %s" % sorted(r.attrib))
        if int(s.get("tests")) != len(cases) or int(s.get("failures", "0")) != failures:
            fail("the suite's counts (%s, %s) are not its cases' (%d, %d)"
                 % (s.get("tests"), s.get("failures"), len(cases), failures))
        float(s.get("time", "0"))
    if int(root.get("tests")) != sum(int(s.get("tests")) for s in suites):
        fail("<testsuites tests> is not the sum of its suites'")


def main():
    path, wanted = sys.argv[1], sys.argv[2:]
    check_shape(ET.parse(path).getroot())
    xml = junitparser.JUnitXml.fromfile(path)
    cases = [c for suite in xml for c in suite]
    if len(cases) != len(wanted):
        fail("%d test cases, not %d" % (len(cases), len(wanted)))
    for case, want in zip(cases, wanted):
        results = [r for r in case.result if isinstance(r, junitparser.Failure)]
        if want == "pass":
            if results or not case.is_passed:
                fail("'%s' failed: %s" % (case.name, results[0].message if results else case.result))
        else:
            pattern = want[len("fail:"):]
            if not results:
                fail("'%s' passed, but should fail with /%s/" % (case.name, pattern))
            if not re.search(pattern, results[0].message or ""):
                fail("'%s' failed with '%s', not /%s/" % (case.name, results[0].message, pattern))
    print("ok: %d test cases" % len(cases))


main()
