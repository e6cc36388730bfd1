"""Stand-in for the controller's shared state (not shipped)."""


class MainData:
    # True while the controller's main program runs; the modules only read it.
    isRunningTPMProgram = False
