"""What every web page test in headless chromium needs: the browser, the
check that stops a test with its reason, and the check that no injected
script ran. Test scripts import it by path (see their first lines)."""

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def no_script_ran(driver, where):
    """Hostile texts set window.xss or raise an alert when they run."""
    try:
        alert = driver.switch_to.alert
        text = alert.text
        alert.dismiss()
        raise AssertionError(f"{where}: an alert ran ({text})")
    except NoAlertPresentException:
        pass
    check(driver.execute_script("return window.xss === undefined"), f"{where}: a script ran")


def body_text(driver):
    return driver.find_element(By.TAG_NAME, "body").text


def start_browser():
    """A headless chromium and a 20-second wait on it; the caller quits it."""
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-extensions", "--no-first-run"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    return driver, WebDriverWait(driver, 20)
