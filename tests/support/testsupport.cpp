// Shared fixture builders for the unit and end-to-end tests.
