"""Vector stores for retrieval frameworks, each an optional extra.

- ``lanternfolio.integrations.langchain``: ``pip install "lanternfolio[langchain]"``
- ``lanternfolio.integrations.llama_index``: ``pip install "lanternfolio[llama-index]"``

Importing this package imports neither framework; each module imports its own.
"""
