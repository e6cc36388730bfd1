"""Logins of the console page: the console users of the logins file, checked
against password hashes made when the page server starts (it keeps no
password), and the session cookies that carry a login to the robot and
coffee panels. A cookie's value is a random token; the server keeps only its
hash, with the user and the time it runs out."""

import hashlib
import hmac
import secrets
import threading
import time

from .access import RIGHTS

# __Host-: the browser keeps it for this host alone, over HTTPS, for every path.
COOKIE = "__Host-station-session"
DEFAULT_LIFETIME = 8 * 3600  # s: an operator's shift
MAX_SESSIONS = 256  # the oldest is dropped first
_ITERATIONS = 100_000  # PBKDF2-SHA256 rounds: a guess costs the guesser that much


def _hash(password, salt):
    # A typed password may hold lone surrogates (JSON allows them).
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8", "surrogatepass"), salt, _ITERATIONS)


def _key(token):
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).digest()


class Session:
    """A logged-in page: its user (the logins file's entry) and when it runs out."""

    def __init__(self, login, expires):
        self.login = login
        self.expires = expires

    @property
    def user(self):
        return self.login.user

    def rights(self):
        return self.login.page_rights()

    def lacks(self, right):
        """None when the user has `right`, else the refusal's words."""
        if right in self.rights():
            return None
        return f'not allowed: user {self.user} lacks the right "{right}" ({RIGHTS[right]})'


class PageLogins:
    """Who may log in to the page, and the sessions of those who did."""

    def __init__(self, consoles, lifetime=DEFAULT_LIFETIME, clock=time.time):
        self.lifetime = lifetime
        self._clock = clock
        self._users = {}
        for login in consoles:
            salt = secrets.token_bytes(16)
            self._users[login.user] = (salt, _hash(login.password, salt), login)
        # An unknown user costs the same hash as a known one.
        self._nobody = (secrets.token_bytes(16), secrets.token_bytes(32), None)
        self._sessions = {}  # token hash -> Session
        self._lock = threading.Lock()

    def log_in(self, user, password):
        """(cookie token, Session) for a right user and password, else None."""
        salt, want, login = self._users.get(user, self._nobody)
        if not hmac.compare_digest(_hash(password, salt), want) or login is None:
            return None
        token = secrets.token_urlsafe(32)
        session = Session(login, self._clock() + self.lifetime)
        with self._lock:
            self._forget_expired()
            while len(self._sessions) >= MAX_SESSIONS:
                oldest = min(self._sessions, key=lambda k: self._sessions[k].expires)
                del self._sessions[oldest]
            self._sessions[_key(token)] = session
        return token, session

    def session(self, token):
        """(Session, None), or (None, why not) for a missing, unknown or expired token."""
        if not token:
            return None, "not logged in: log in on the station's page"
        with self._lock:
            session = self._sessions.get(_key(token))
            if session is not None and session.expires <= self._clock():
                del self._sessions[_key(token)]
                return None, "session expired: log in again"
        if session is None:
            return None, "not logged in (unknown session): log in again"
        return session, None

    def log_out(self, token):
        if token:
            with self._lock:
                self._sessions.pop(_key(token), None)

    def _forget_expired(self):
        now = self._clock()
        for k in [k for k, s in self._sessions.items() if s.expires <= now]:
            del self._sessions[k]


def cookie_token(header):
    """The session token of a Cookie header, or None."""
    for part in (header or "").split(";"):
        name, eq, value = part.strip().partition("=")
        if eq and name == COOKIE:
            return value.strip()
    return None


def set_cookie(token):
    # No Max-Age: the browser forgets it when it closes, and the server's own
    # expiry (which the page is told of) ends it before that.
    return f"{COOKIE}={token}; Path=/; Secure; HttpOnly; SameSite=Strict"


def clear_cookie():
    return f"{COOKIE}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict"
