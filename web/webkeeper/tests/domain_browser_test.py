#!/usr/bin/python3
"""Webkeeper's domain pages in headless chromium.

Usage: domain_browser_test.py BASE_URL HOSTILE_ADDRESS

A server administrator creates "new.test" through the Server page's form,
edits it, and deletes it through the Confirm page; then creates two names
of which the first exists. Hostile names posted as domains and synonyms come
back as text in the report and Confirm pages. The Domain page of a domain
without mailboxes or synonyms shows its empty lists at a list's size, and an unchanged Apply
says that nothing was changed. A domain administrator lands on his Domain
page (size line, mailbox block, synonyms, the hostile address as text; in
place of the Create form and the synonym controls his permission values
refuse, the reasons) and changes the default quota they allow. No page
runs a smuggled script. Exits 0 when all holds, else 1 with the reason on
stderr.
"""
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testkit"))
from browser_kit import body_text, check, no_script_ran, start_browser  # noqa: E402

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

base, hostile_address = sys.argv[1], sys.argv[2]

PAYLOADS = ("<script>window.xss=1</script>", "\"><img src=x onerror=window.xss=1>", "'",
            "&amp;")


def log_on(driver, wait, email, password, title):
    driver.delete_all_cookies()
    driver.get(base)
    driver.find_element(By.NAME, "Email").send_keys(email)
    driver.find_element(By.NAME, "Password").send_keys(password)
    driver.find_element(By.NAME, "LogOn").click()
    wait.until(lambda d: d.title.startswith(title))


def server_page(driver, wait):
    driver.find_element(By.LINK_TEXT, "Edit Server").click()
    wait.until(lambda d: d.title.startswith("Managing the server:"))


def pick_domain(driver, name, button):
    Select(driver.find_element(By.CSS_SELECTOR, "form[name=DomainsForm] select")) \
        .select_by_value(name)
    driver.find_element(By.ID, button).click()


def create_raw(driver, wait, names):
    """Posts the Create form as given, past the page's own checks."""
    driver.execute_script(
        "var f = document.forms['CreateForm']; f.elements['Domains'].value = arguments[0];"
        " f.submit();", names)
    wait.until(lambda d: d.title.startswith("Report: Creating a domain."))


def server_administrator(driver, wait):
    log_on(driver, wait, "admin@main.test", "pw-admin", "Managing the server:")
    driver.find_element(By.CSS_SELECTOR, "form[name=CreateForm] input[name=Domains]") \
        .send_keys("new.test")
    driver.find_element(By.CSS_SELECTOR, "form[name=CreateForm] input[type=submit]").click()
    wait.until(lambda d: d.title.startswith("Report: Creating a domain."))
    check("Attempting to create domain 'new.test'...OK" in body_text(driver),
          f"create report: {body_text(driver)}")

    server_page(driver, wait)
    pick_domain(driver, "new.test", "EditButton")
    wait.until(lambda d: d.title == "Managing the domain: new.test")
    no_script_ran(driver, "Domain page of new.test")
    # The empty lists keep a list's size, with the synonyms' Delete beside.
    for name in ("Mailboxes", "CurrentSynonyms"):
        box = driver.find_element(By.NAME, name).rect
        check(box["width"] >= 100 and box["height"] >= 100, f"empty list {name}: {box}")
    box = driver.find_element(By.NAME, "CurrentSynonyms").rect
    delete = driver.find_element(By.ID, "idSynonymDeleteButton")
    check(delete.rect["x"] >= box["x"] + box["width"]
          and box["y"] <= delete.rect["y"] < box["y"] + box["height"],
          f"Delete at {delete.rect}, the list at {box}")
    # Apply with nothing changed says so.
    driver.find_element(By.CSS_SELECTOR, "form[name=PropertiesForm] input[value=Apply]").click()
    wait.until(lambda d: d.title.startswith("Report: Domain properties change"))
    check("Nothing was changed." in body_text(driver), f"report: {body_text(driver)}")

    server_page(driver, wait)
    pick_domain(driver, "new.test", "DeleteButton")
    wait.until(lambda d: d.title == "Mailbox managing - Confirm!")
    check("new.test" in body_text(driver), "the Confirm page does not name new.test")
    driver.find_element(By.CSS_SELECTOR, "form[name=ConfirmForm] input[value=OK]").click()
    wait.until(lambda d: d.title.startswith("Report: Deleting Domains."))
    check("Attempting to delete domain 'new.test'...OK" in body_text(driver),
          f"delete report: {body_text(driver)}")
    server_page(driver, wait)
    names = [o.get_attribute("value") for o in
             driver.find_elements(By.CSS_SELECTOR, "form[name=DomainsForm] option")]
    check("new.test" not in names, f"new.test still listed: {names}")

    # Two names, the first taken: it fails, the second is made.
    create_raw(driver, wait, "main.test,second.test")
    text = body_text(driver)
    check("Attempting to create domain 'main.test'...Failed" in text, f"report: {text}")
    check("Attempting to create domain 'second.test'...OK" in text, f"report: {text}")

    # Hostile names come back as text from the report, Confirm and synonym
    # pages.
    session_id = driver.find_element(By.LINK_TEXT, "Log off").get_attribute("href") \
        .rsplit("&", 1)[1]
    for payload in PAYLOADS:
        server_page(driver, wait)
        create_raw(driver, wait, payload)
        check(f"Attempting to create domain '{payload}'...Failed" in body_text(driver),
              f"create report of {payload!r}: {body_text(driver)}")
        no_script_ran(driver, f"create report of {payload!r}")
        quoted = urllib.parse.quote(payload, safe="")
        driver.get(f"{base}?DomainFunction&{session_id}&{quoted}&Delete")
        check(payload in body_text(driver), f"Confirm page of {payload!r}: {body_text(driver)}")
        no_script_ran(driver, f"Confirm page of {payload!r}")
        driver.get(f"{base}?DomainFunction&{session_id}&other.test&Edit")
        wait.until(lambda d: d.title == "Managing the domain: other.test")
        driver.execute_script(
            "var f = document.forms['SynonymForm']; f.elements['NewSynonyms'].value = arguments[0];"
            " var b = document.createElement('input'); b.type = 'hidden'; b.name = 'Function';"
            " b.value = 'Add'; f.appendChild(b);"
            " var s = f.querySelectorAll('[name=Function]');"
            " for (var i = 0; i < s.length - 1; i++) s[i].disabled = true; f.submit();", payload)
        wait.until(lambda d: d.title.startswith("Report: Creating synonym domains."))
        check(f"Attempting to create synonym domain '{payload}'...Failed" in body_text(driver),
              f"synonym report of {payload!r}: {body_text(driver)}")
        no_script_ran(driver, f"synonym report of {payload!r}")


def domain_administrator(driver, wait):
    log_on(driver, wait, "dom@other.test", "pw-dom", "Managing the domain: other.test")
    no_script_ran(driver, "the domain administrator's page")
    text = body_text(driver)
    check("Domain Size: 0 Kb [0 Messages] in 2 mailboxes" in text, f"size line: {text}")
    mailboxes = [o.text for o in
                 driver.find_elements(By.CSS_SELECTOR, "form[name=MailboxForm] option")]
    check(mailboxes == ["dom", "user"], f"mailbox block: {mailboxes}")
    synonyms = [o.text for o in
                driver.find_elements(By.CSS_SELECTOR, "form[name=SynonymForm] option")]
    check(synonyms == ["syn.test"], f"synonyms: {synonyms}")
    check(driver.find_element(By.ID, "IpAddress").text == hostile_address,
          f"address shown as: {driver.find_element(By.ID, 'IpAddress').text}")
    check(not driver.find_elements(By.CSS_SELECTOR, "input[type=text][name=MaxNbMailboxes]"),
          "a limit without its permission is editable")
    # His domain allows no mailbox type: no Create form to be refused, but
    # the reason; nor synonym controls, but the reason and the list.
    check(not driver.find_elements(By.NAME, "CreateMailboxForm"), "a Create form without types")
    check("it allows no mailbox type." in driver.find_element(By.ID, "NoMailboxTypes").text,
          f"Create part: {text}")
    check("not allow you to add or delete synonyms."
          in driver.find_element(By.ID, "SynonymsFixed").text, f"synonym part: {text}")
    check(not driver.find_elements(By.NAME, "NewSynonyms"), "a synonym name field")

    field = driver.find_element(By.CSS_SELECTOR, "input[type=text][name=QuotaDefaultLimit]")
    field.clear()
    field.send_keys("250")
    driver.find_element(By.CSS_SELECTOR, "form[name=PropertiesForm] input[value=Apply]").click()
    wait.until(lambda d: d.title.startswith("Report: Domain properties change"))
    text = body_text(driver)
    check("Attempting to change the 'QuotaDefaultLimit' property to: 250.... OK." in text,
          f"properties report: {text}")
    # The address field is not his to change: the posted form says so.
    check("Not enought privileges to modify the Domain IP" in text, f"properties report: {text}")
    no_script_ran(driver, "properties report")


def main():
    driver, wait = start_browser()
    try:
        server_administrator(driver, wait)
        domain_administrator(driver, wait)
    finally:
        driver.quit()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"domain_browser_test: {e}", file=sys.stderr)
        sys.exit(1)
    print("domain_browser_test: ok")
