"""Stand-in for the controller's event codes (not shipped)."""


class Event:
    COMM_VAR_FAILED_TO_CONNECT = 101
    COMM_VAR_DISCONNECTED = 102
