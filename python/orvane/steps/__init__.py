"""Durable steps: the Python side of step sessions."""
