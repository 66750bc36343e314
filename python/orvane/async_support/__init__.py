"""Asynchronous task execution for in-process workers."""
