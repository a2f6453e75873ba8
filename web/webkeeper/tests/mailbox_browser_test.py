#!/usr/bin/python3
"""Webkeeper's mailbox pages in headless chromium.

Usage: mailbox_browser_test.py BASE_URL --texts TEXT... --names NAME...

A user lands on his Mailbox page, sees the auto-reply his domain keeps from
him read-only with the reason, applies it unchanged ("Nothing was changed."),
changes his full name and password (the report shows "OK" lines and no
refusal), logs on again with the new password, and a wrong old password
gives the "incorretly" line. A domain administrator creates
two mailboxes of his domain, edits one, and deletes both through the Confirm
page. A table of hostile texts (mailbox xss<N> holds TEXT N as its full
name, forwarding, auto-reply texts and NoReplyTo items) and hostile mailbox
names of other.test go through each page that shows them: the Mailbox page,
a no-change submit and its Report page, a change's Report page (mailbox
"report"), the Domain page's list and the Confirm page. Every value shows
as typed and no script runs. Exits 0 when all holds, else 1 with the reason
on stderr.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testkit"))
from browser_kit import body_text, check, no_script_ran, start_browser  # noqa: E402

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

base = sys.argv[1]
texts = sys.argv[sys.argv.index("--texts") + 1:sys.argv.index("--names")]
names = sys.argv[sys.argv.index("--names") + 1:]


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


def apply_unchanged(driver, wait):
    driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] input[type=submit]").click()
    wait.until(lambda d: d.title.startswith("Report: Mailbox properties change"))
    return body_text(driver)


def user(driver, wait):
    log_on(driver, wait, "user@other.test", "pw-user", "Managing the mailbox: user@other.test")
    # His domain keeps the auto-reply from him: shown read-only, with the
    # reason, nothing of it to type into or tick.
    check("The Security setting for the domain does not allow you to modify auto-reply."
          in driver.find_element(By.ID, "AutoReplyFixed").text, "no reason for the auto-reply")
    form = driver.find_element(By.NAME, "MailboxForm")
    for name in ("EnableAutoReply", "ReplyOnlyIfToMe", "ReplyOnce", "EchoMessage", "NoReplyTo",
                 "ReplyFrom", "Message"):
        editable = [e for e in form.find_elements(By.NAME, name)
                    if e.get_attribute("type") != "hidden"]
        check(not editable, f"{name} is editable")
    shown = form.find_element(By.CSS_SELECTOR, "textarea[disabled]:not([name])")
    check(shown.get_attribute("value") == "", "NoReplyTo shown wrong")
    messages = form.find_elements(By.CSS_SELECTOR, "textarea[disabled]:not([name])")
    check(messages[-1].get_attribute("value") == "Away\nBack on Monday",
          f"Message shows {messages[-1].get_attribute('value')!r}")
    ticked = form.find_elements(By.CSS_SELECTOR, "input[type=checkbox][disabled]:checked")
    check(len(ticked) == 1, f"{len(ticked)} auto-reply boxes shown ticked")
    # Apply with nothing changed says so and refuses nothing.
    text = apply_unchanged(driver, wait)
    check("Nothing was changed." in text and "Security setting" not in text, f"report: {text}")
    driver.find_element(By.LINK_TEXT, "user@other.test").click()
    wait.until(lambda d: d.title.startswith("Managing the mailbox: user@other.test"))

    field = driver.find_element(By.CSS_SELECTOR, "input[type=text][name=FullName]")
    field.clear()
    field.send_keys("Jo Smith")
    text = change_password(driver, wait, "pw-user", "new-pw")
    check("Attempting to change the 'FullName' property to: Jo Smith.... OK." in text,
          f"report: {text}")
    check("Attempting to change the password...OK." in text, f"report: {text}")
    check("Security setting" not in text, f"report: {text}")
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

    def confirm_deletion():
        select = Select(driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] select"))
        select.select_by_value("made1")
        select.select_by_value("made2")
        driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] input[value=Delete]").click()
        wait.until(lambda d: d.title == "Mailbox managing - Confirm!")
        text = body_text(driver)
        check("made1" in text and "made2" in text, f"Confirm page: {text}")
        check("CsrfToken=" not in driver.page_source, "a URL of the Confirm page holds the token")

    # A crawler following every link and form URL of the Confirm page, as
    # links, deletes nothing.
    confirm_deletion()
    urls = [a.get_attribute("href") for a in driver.find_elements(By.TAG_NAME, "a")]
    urls += [f.get_attribute("action") for f in driver.find_elements(By.TAG_NAME, "form")]
    check(len(urls) == 2, f"Confirm page URLs: {urls}")
    for url in urls:
        driver.get(url)
        check("Attempting to delete" not in body_text(driver), f"{url} deleted: {body_text(driver)}")
    driver.get(urls[0])
    wait.until(lambda d: d.title == "Managing the domain: other.test")
    names = [o.get_attribute("value") for o in
             driver.find_elements(By.CSS_SELECTOR, "form[name=MailboxForm] option")]
    check("made1" in names and "made2" in names, f"after the crawler: {names}")

    confirm_deletion()
    driver.find_element(By.CSS_SELECTOR, "form[name=ConfirmForm] input[value=OK]").click()
    wait.until(lambda d: d.title.startswith("Report: Deleting a mailbox."))
    text = body_text(driver)
    check("Attempting to delete Mailbox 'made1'...OK" in text
          and "Attempting to delete Mailbox 'made2'...OK" in text, f"delete report: {text}")


def field_value(form, selector):
    return form.find_element(By.CSS_SELECTOR, selector).get_attribute("value")


def hostile_table(driver, wait):
    log_on(driver, wait, "admin@main.test", "pw-admin", "Managing the server:")
    session_id = driver.find_element(By.LINK_TEXT, "Log off").get_attribute("href") \
        .rsplit("&", 1)[1]
    for n, text in enumerate(texts):
        where = f"Mailbox page of xss{n} ({text!r})"
        driver.get(f"{base}?MailboxFunction&{session_id}&other.test&xss{n}&Edit")
        wait.until(lambda d: d.title.startswith(f"Managing the mailbox: xss{n}@other.test"))
        no_script_ran(driver, where)
        form = driver.find_element(By.NAME, "MailboxForm")
        for name in ("FullName", "ForwardTo", "ReplyFrom"):
            value = field_value(form, f"input[name={name}]")
            check(value == text, f"{where}: {name} shows {value!r}")
        value = field_value(form, "textarea[name=Message]")
        check(value == text, f"{where}: Message shows {value!r}")
        items = field_value(form, "textarea[name=NoReplyTo]").splitlines()
        check(items[:2] == [text, text + "2"], f"{where}: NoReplyTo shows {items!r}")
        form.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
        wait.until(lambda d: d.title.startswith("Report: Mailbox properties change"))
        check("Attempting" not in body_text(driver),
              f"{where}: an unchanged page changed: {body_text(driver)}")
        no_script_ran(driver, f"no-change report of xss{n}")

        # A change reports the text it wrote.
        driver.get(f"{base}?MailboxFunction&{session_id}&other.test&report&Edit")
        wait.until(lambda d: d.title.startswith("Managing the mailbox: report@other.test"))
        field = driver.find_element(By.CSS_SELECTOR, "input[type=text][name=FullName]")
        field.clear()
        field.send_keys(text)
        driver.find_element(By.CSS_SELECTOR,
                            "form[name=MailboxForm] input[type=submit]").click()
        wait.until(lambda d: d.title.startswith("Report: Mailbox properties change"))
        line = f"Attempting to change the 'FullName' property to: {text}.... OK."
        check(line in body_text(driver), f"report of {text!r}: {body_text(driver)}")
        no_script_ran(driver, f"change report of {text!r}")

    # Hostile mailbox names: the Domain page's list and the Confirm page.
    driver.get(f"{base}?DomainFunction&{session_id}&other.test&Edit")
    wait.until(lambda d: d.title == "Managing the domain: other.test")
    no_script_ran(driver, "Domain page of other.test")
    listed = [o.text for o in
              driver.find_elements(By.CSS_SELECTOR, "form[name=MailboxForm] option")]
    for name in names:
        check(name in listed, f"the Domain page lists {listed!r}, not {name!r}")
    select = Select(driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] select"))
    for name in names:
        select.select_by_value(name)
    driver.find_element(By.CSS_SELECTOR, "form[name=MailboxForm] input[value=Delete]").click()
    wait.until(lambda d: d.title == "Mailbox managing - Confirm!")
    no_script_ran(driver, "Confirm page")
    for name in names:
        check(name in body_text(driver), f"Confirm page without {name!r}: {body_text(driver)}")


def main():
    driver, wait = start_browser()
    try:
        user(driver, wait)
        domain_administrator(driver, wait)
        hostile_table(driver, wait)
    finally:
        driver.quit()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"mailbox_browser_test: {e}", file=sys.stderr)
        sys.exit(1)
    print("mailbox_browser_test: ok")
