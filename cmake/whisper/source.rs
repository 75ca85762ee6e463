// Empty: this package exists only to pin and fetch the whisper.cpp source.
