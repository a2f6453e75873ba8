#!/usr/bin/python3
"""Webkeeper's pages in headless chromium.

Usage: browser_test.py BASE_URL TEMPLATE_FOLDER HOSTILE_DOMAIN

Logs a server administrator on through the typed form, reads the built-in
Server page (every domain, the default first, the hostile name shown as
text), logs off and finds the id expired; logs on again with a Server.htm
template whose domain block spans several lines; a wrong password is
answered about 2 s later without a cookie; and no page runs a script that
a request or a stored name smuggled in. Exits 0 when all holds, else 1 with
the reason on stderr.
"""
import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testkit"))
from browser_kit import check, no_script_ran, start_browser  # noqa: E402

from selenium.webdriver.common.by import By

base, template_folder, hostile = sys.argv[1], sys.argv[2], sys.argv[3]


def log_on(driver, email, password):
    driver.get(base)
    button = driver.find_element(By.NAME, "LogOn")
    check(not button.is_enabled(), "the Log on button is enabled before both fields are filled")
    driver.find_element(By.NAME, "Email").send_keys(email)
    driver.find_element(By.NAME, "Password").send_keys(password)
    check(button.is_enabled(), "the Log on button stays disabled")
    button.click()


def main():
    driver, wait = start_browser()
    try:
        # The built-in Server page.
        log_on(driver, "admin@main.test", "pw-admin")
        wait.until(lambda d: d.title.startswith("Managing the server:"))
        options_text = [o.text for o in driver.find_elements(By.CSS_SELECTOR, "select option")]
        check(options_text[:1] == ["main.test"], f"default domain not first: {options_text}")
        for name in ("other.test", "sus.test", hostile):
            check(name in options_text, f"{name} not listed: {options_text}")
        no_script_ran(driver, "Server page")
        cookie = driver.get_cookie("Webkeeper")
        check(cookie is not None and cookie["httpOnly"] and cookie.get("sameSite") == "Strict",
              f"session cookie attributes: {cookie}")
        link = driver.find_element(By.LINK_TEXT, "Log off")
        href = link.get_attribute("href")
        match = re.search(r"webkeeper\?Logoff&([0-9a-f]{30})$", href)
        check(match, f"Log off link: {href}")
        session_id = match.group(1)
        link.click()
        wait.until(lambda d: "Your mailbox managing session is over." in d.page_source)
        driver.get(f"{base}?EditServer&{session_id}")
        check("Your session has expired.  Please re-logon" in driver.page_source,
              "the logged-off id still opens a page")

        # A template whose domain block spans several lines.
        template = os.path.join(template_folder, "Server.htm")
        with open(template, "w") as f:
            f.write("<HTML><HEAD><TITLE>Template: servers</TITLE></HEAD><BODY>\n"
                    "<P ID=count><!--Template#NumberDomains--></P>\n"
                    "<UL><!--Template#DomainListBegin-->\n"
                    "<LI CLASS=domain><!--Template#DomainListName-->\n"
                    "<A HREF=\"<!--Template#DomainListEditURL-->\">edit</A>\n"
                    "</LI><!--Template#DomainListEnd-->\n"
                    "</UL><!--Template#LogOffLink--></BODY></HTML>\n")
        try:
            log_on(driver, "admin", "pw-admin")
            wait.until(lambda d: d.title == "Template: servers")
            items = [li.text.replace("edit", "").strip()
                     for li in driver.find_elements(By.CSS_SELECTOR, "li.domain")]
            check(items[:1] == ["main.test"] and hostile in items and len(items) == int(
                driver.find_element(By.ID, "count").text), f"template list: {items}")
            no_script_ran(driver, "Server template")
            driver.find_element(By.LINK_TEXT, "Log off").click()
            wait.until(lambda d: "Your mailbox managing session is over." in d.page_source)
        finally:
            os.unlink(template)

        # A wrong password: the refusal about 2 s later, no cookie.
        driver.delete_all_cookies()
        started = time.monotonic()
        log_on(driver, "admin@main.test", "wrong")
        wait.until(lambda d: "The E-mail address or the password given was incorrect." in d.page_source)
        check(time.monotonic() - started >= 1.5, "a failed log-on was answered at once")
        check(driver.get_cookie("Webkeeper") is None, "a failed log-on set a cookie")

        # What the frame echoes runs no script.
        for payload in ("<script>window.xss=1</script>", "<img src=x onerror=window.xss=1>",
                        "\"><svg onload=window.xss=1>", "'onfocus='window.xss=1' autofocus='"):
            quoted = urllib.parse.quote(payload, safe="")
            for url in (f"{base}?{quoted}", f"{base}?LogOff&{quoted}",
                        f"{base}?EditServer&{quoted}"):
                driver.get(url)
                no_script_ran(driver, url)
    finally:
        driver.quit()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"browser_test: {e}", file=sys.stderr)
        sys.exit(1)
    print("browser_test: ok")
