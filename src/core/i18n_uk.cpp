#include "core/i18n.h"

namespace tv::i18n {
namespace {

const Entry TABLE[] = {
    {"lang_picker.title", "Оберіть мову"},
    {"lang_picker.subtitle", "Мову інтерфейсу завжди можна змінити пізніше в Налаштуваннях."},
    {"lang_picker.continue", "Продовжити"},
    {"home.mem_value", "{used:.0f} / {total:.0f} МБ"},
    {"keystore.degraded",
     "Системного сховища паролів не знайдено: ключ локального сховища лишився у файлі. "
     "{reason}"},
    {"files.size_tb", "{size:.1f} ТБ"},
    {"settings.about_version", "Tervana версії {version}"},
    {"common.refresh", "Оновити"},
    {"common.loading", "Завантаження…"},
    {"common.error", "Помилка: {error}"},
    {"common.app_name", "Tervana"},
    {"common.cancel", "Скасувати"},
    {"common.save", "Зберегти"},
    {"common.close", "Закрити"},
    {"snippets.placeholders_note",
     "Доступні підстановки: {host}, {user}, {port}, {name} — беруться з сервера, на якому "
     "виконується фрагмент."},
};

}  // namespace

extern const std::span<const Entry> STRINGS_UK = TABLE;

}  // namespace tv::i18n
