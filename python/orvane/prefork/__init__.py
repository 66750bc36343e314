"""Prefork child process: ``python -m orvane.prefork <app_path>``.

The worker's prefork pool starts one such process per slot and speaks the
executor wire protocol with it over standard input and output.
"""
