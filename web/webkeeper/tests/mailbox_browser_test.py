#!/usr/bin/python3
"""Webkeeper's mailbox pages in headless chromium.

Usage: mailbox_browser_test.py BASE_URL

A user lands on his Mailbox page, changes his full name and password (the
report shows "OK" lines), logs on again with the new password, and a wrong
old password gives the "incorretly" line. A domain administrator creates
two mailboxes of his domain, edits one, and deletes both through the Confirm
page. A server administrator opens a mailbox whose texts are hostile: they
show as typed, no script runs, and applying the page unchanged changes
nothing. Exits 0 when all holds, else 1 with the reason on stderr.
"""
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

base, hostile = sys.argv[1], sys.argv[2]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def body_text(driver):
    return driver.find_element(By.TAG_NAME, "body").text


def log_on(driver, wait, email, password, title):
    driver.delete_all_cookies()
    driver.get(base)
    driver.find_element(By.NAME, "Email").send_keys(email)
    driver.find_element(By.NAME, "Password").send_keys(password)
    driver.find_element(By.NAME, "LogOn").click()
    wait.until(lambda d: d.title.startswith(title))


def change_password(driver, wait, old, new):
    form = driver.find_element(By.NAME, "MailboxForm")
    form.find_element(By.NAME, "PasswordOld").send_keys(old)
    form.find_element(By.NAME, "Password").send_keys(new)
    form.find_element(By.NAME, "PasswordConfirm").send_keys(new)
    form.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    wait.until(lambda d: d.title.startswith("Report: Mailbox properties change"))
    return body_text(driver)


def user(driver, wait):
    log_on(driver, wait, "user@other.test", "pw-user", "Managing the mailbox: user@other.test")
    field = driver.find_element(By.CSS_SELECTOR, "input[type=text][name=FullName]")
    field.clear()
    field.send_keys("Jo Smith")
    text = change_password(driver, wait, "pw-user", "new-pw")
    check("Attempting to change the 'FullName' property to: Jo Smith.... OK." in text,
          f"report: {text}")
    check("Attempting to change the password...OK." in text, f"report: {text}")
    driver.find_element(By.LINK_TEXT, "Log off").click()
    wait.until(lambda d: "Your mailbox managing session is over." in d.page_source)
    log_on(driver, wait, "user@other.test", "new-pw", "Managing the mailbox: user@other.test")
    text = change_password(driver, wait, "wrong", "newer-pw")
    check("The old password was supplied incorretly" in text, f"report: {text}")


def back_to_domain(driver, wait):
    driver.find_element(By.LINK_TEXT, "other.test").click()
    wait.until(lambda d: d.title == "Managing the domain: other.test")


def create(driver, wait, name):
    form = driver.find_element(By.NAME, "CreateMailboxForm")
    form.find_element(By.NAME, "Name").send_keys(name)
    form.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    wait.until(lambda d: d.title.startswith("Report: Creating a mailbox."))
    check(f"Attempting to create mailbox '{name}@other.test'...OK" in body_text(driver),
          f"create report: {body_text(driver)}")


def domain_administrator(driver, wait):
    log_on(driver, wait, "dom@other.test", "pw-dom", "Managing the domain: other.test")
    create(driver, wait, "made1")
    back_to_domain(driver, wait)
    create(driver, wait, "made2")
    back_to_domain(driver, wait)
    select = Select(driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] select"))
    select.select_by_value("made1")
    driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] input[value=Edit]").click()
    wait.until(lambda d: d.title == "Managing the mailbox: made1@other.test")
    back_to_domain(driver, wait)
    select = Select(driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] select"))
    select.select_by_value("made1")
    select.select_by_value("made2")
    driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] input[value=Delete]").click()
    wait.until(lambda d: d.title == "Mailbox managing - Confirm!")
    text = body_text(driver)
    check("made1" in text and "made2" in text, f"Confirm page: {text}")
    driver.find_element(By.LINK_TEXT, "OK").click()
    wait.until(lambda d: d.title.startswith("Report: Deleting a mailbox."))
    text = body_text(driver)
    check("Attempting to delete Mailbox 'made1'...OK" in text
          and "Attempting to delete Mailbox 'made2'...OK" in text, f"delete report: {text}")


def hostile_texts(driver, wait):
    log_on(driver, wait, "admin@main.test", "pw-admin", "Managing the server:")
    session_id = driver.find_element(By.LINK_TEXT, "Log off").get_attribute("href") \
        .rsplit("&", 1)[1]
    driver.get(f"{base}?MailboxFunction&{session_id}&other.test&xss&Edit")
    wait.until(lambda d: d.title.startswith("Managing the mailbox: xss@other.test"))
    check(driver.execute_script("return window.xss === undefined"), "a script ran")
    form = driver.find_element(By.NAME, "MailboxForm")
    for name in ("FullName", "ForwardTo", "ReplyFrom"):
        value = form.find_element(By.CSS_SELECTOR, f"input[name={name}]").get_attribute("value")
        check(value == hostile, f"{name} shows {value!r}")
    message = form.find_element(By.CSS_SELECTOR, "textarea[name=Message]").get_attribute("value")
    check(message == hostile, f"Message shows {message!r}")
    items = form.find_element(By.CSS_SELECTOR, "textarea[name=NoReplyTo]") \
        .get_attribute("value").splitlines()
    check(items[:2] == [hostile, hostile + "2"], f"NoReplyTo shows {items!r}")
    form.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    wait.until(lambda d: d.title.startswith("Report: Mailbox properties change"))
    check("Attempting" not in body_text(driver), f"an unchanged page changed: {body_text(driver)}")
    check(driver.execute_script("return window.xss === undefined"), "a script ran")


def main():
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-extensions", "--no-first-run"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    wait = WebDriverWait(driver, 20)
    try:
        user(driver, wait)
        domain_administrator(driver, wait)
        hostile_texts(driver, wait)
    finally:
        driver.quit()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"mailbox_browser_test: {e}", file=sys.stderr)
        sys.exit(1)
    print("mailbox_browser_test: ok")
