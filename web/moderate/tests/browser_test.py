#!/usr/bin/python3
"""The moderator's main flow in headless chromium.

Usage: browser_test.py BASE_URL LIST EMAIL PASSWORD HOSTILE_SUBJECT

Logs on through the typed form, finds the held postings listed by subject,
opens each one's Review page and decides: "accept me" Accept, "reject me"
Reject (reason "Not for this list."), "discard me" Discard, "defer me"
Defer; after each decision the Pending page is shown afresh. The posting
with the hostile subject is listed as text and no script runs. A wrong
password is answered about 2 s later without a cookie. Exits 0 when all
holds, else 1 with the reason on stderr.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testkit"))
from browser_kit import check, no_script_ran, start_browser  # noqa: E402

from selenium.webdriver.common.by import By

base, roster, email, password, hostile = sys.argv[1:6]


def log_on(driver, password_text):
    driver.get(base)
    driver.find_element(By.NAME, "Roster").send_keys(roster)
    driver.find_element(By.NAME, "Email").send_keys(email)
    driver.find_element(By.NAME, "Password").send_keys(password_text)
    driver.find_element(By.NAME, "LogOn").click()


def rows(driver):
    """Subject -> the row's Moderate link."""
    found = {}
    for row in driver.find_elements(By.CSS_SELECTOR, "tr.pending"):
        cells = row.find_elements(By.TAG_NAME, "td")
        found[cells[2].text] = cells[0].find_element(By.LINK_TEXT, "Moderate")
    return found


def decide(driver, wait, subject, decision, reason=None):
    rows(driver)[subject].click()
    wait.until(lambda d: d.title == "Mail list moderation process - Reviewing a message.")
    header = driver.find_element(By.NAME, "Header")
    check(f"Subject: {subject}" in header.get_attribute("value"),
          f"partial header of {subject}: {header.get_attribute('value')}")
    toggle = driver.find_element(By.NAME, "Toggle")
    toggle.click()
    check(toggle.get_attribute("value") == "Partial headers", "the header button did not toggle")
    check("To: " in header.get_attribute("value"), "the full header lacks To")
    driver.find_element(By.CSS_SELECTOR, f"input[name=Accept][value={decision}]").click()
    if reason is not None:
        area = driver.find_element(By.NAME, "RejectReason")
        area.clear()
        area.send_keys(reason)
    driver.find_element(By.NAME, "Submit").click()
    wait.until(lambda d: d.title.startswith("Mail list moderation process - Pending messages"))
    return rows(driver)


def main():
    driver, wait = start_browser()
    try:
        started = time.monotonic()
        log_on(driver, "wrong")
        wait.until(lambda d: "the password given was not accepted." in d.page_source)
        check(time.monotonic() - started >= 1.5, "a failed log-on was answered at once")
        check(driver.get_cookie("Moderate") is None, "a failed log-on set a cookie")

        log_on(driver, password)
        wait.until(lambda d: d.title.startswith("Mail list moderation process - Pending messages"))
        cookie = driver.get_cookie("Moderate")
        check(cookie is not None and cookie["httpOnly"] and cookie.get("sameSite") == "Strict",
              f"session cookie attributes: {cookie}")
        listed = rows(driver)
        for subject in ("accept me", "reject me", "discard me", "defer me", hostile):
            check(subject in listed, f"{subject!r} not listed: {list(listed)}")
        no_script_ran(driver, "Pending page")

        check("accept me" not in decide(driver, wait, "accept me", "Accept"), "accepted stays")
        check("reject me" not in decide(driver, wait, "reject me", "Reject",
                                        "Not for this list."), "rejected stays")
        check("discard me" not in decide(driver, wait, "discard me", "Discard"),
              "discarded stays")
        check("defer me" in decide(driver, wait, "defer me", "Defer"), "deferred is gone")

        rows(driver)[hostile].click()
        wait.until(lambda d: d.title == "Mail list moderation process - Reviewing a message.")
        no_script_ran(driver, "Review page")
        driver.find_element(By.LINK_TEXT, "Log off.").click()
        wait.until(lambda d: "Your mail moderation session is over." in d.page_source)
    finally:
        driver.quit()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"browser_test: {e}", file=sys.stderr)
        sys.exit(1)
    print("browser_test: ok")
